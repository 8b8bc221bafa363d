// Credentials and dialling of the connection to the platform's API gateway.
//
// The gateway listens on a unix socket (settings::Get().GatewaySocketTarget())
// and speaks gRPC over TLS: the app presents its client certificate, and the
// gateway's certificate must chain to the platform's CA bundle and carry the
// connection's authority as its name. For a unix socket target that authority
// is "localhost", so the gateway's certificate must be issued for "localhost".
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "base/status.h"
#include "platform-api/call_gate.h"

namespace platform_api {

// When set and not empty, this environment variable replaces the gateway's
// target; the connection is then made without TLS. It is read at every dial.
inline constexpr char kGatewayAddressEnv[] = "KVBAPP_API_GATEWAY_ADDRESS";

// The transport credentials a gateway connection is dialled with.
using DialOption = std::shared_ptr<grpc::ChannelCredentials>;

// Builds TLS credentials from three PEM files, in this order: the CA bundle,
// the app's private key and the app's certificate (chain).
//
// - The certificate file must hold at least one certificate, the key file a
//   private key that belongs to the first certificate (checked here, so a
//   mismatch is reported now and not as a failing handshake later).
// - Every certificate of the CA bundle becomes a trusted root, other PEM
//   blocks are skipped; the host's own roots are never trusted. A bundle
//   without any certificate is an error.
// - The gateway's chain is verified against those roots and its name against
//   the connection's authority.
//
// Errors name the failing file ("open /x/app.key: no such file or
// directory"); key material never appears in them.
base::StatusOr<DialOption> BuildClientCredOption(const std::string& caCrt,
                                                 const std::string& appKey,
                                                 const std::string& appCrt);

// The blocking dial used by NewAPIGateway. Dials kGatewayAddressEnv's value in
// plain text when that is set and not empty (`cred` is then unused), else the
// gateway socket with `cred`. Returns only once the connection is ready, or
// with ctx.Err() once `ctx` has ended; failed connection attempts (no socket,
// refused, a failed handshake) are retried meanwhile, for as long as `ctx`
// lasts. The calls on the connection pass `gate` (see call_gate.h), which
// the connection keeps alive.
base::StatusOr<std::shared_ptr<grpc::Channel>> dialConn(const base::Context& ctx,
                                                        const DialOption& cred,
                                                        const std::shared_ptr<CallGate>& gate);

}  // namespace platform_api
