/*
 * Answers the legacy migration notice endpoint. ReadLegacyMigrationNotice does the reading and any
 * marking. When it stops, its failure names the step, which AnswerNoticeFailure turns into a 500
 * with a prefix before the cause. Otherwise the notice's fields are answered together with the sum
 * of the two counts.
 */
#include "handlers/upgrade_migration_notice.h"

#include <cstdint>
#include <string>

#include "handlers/services.h"
#include "json/json.h"
#include "repository/legacy_notice.h"

namespace handlers {
// The answer texts of this file, each written once.
namespace {
namespace answers {
constexpr char kQueryBasicFailed[] = "query basic repository failed: ";
constexpr char kOpenBasicDBFailed[] = "open basic repo db failed: ";
constexpr char kReadNoticeFailed[] = "read migration notice failed: ";
}  // namespace answers
}  // namespace

namespace {

// The sum of the two counts as read; wraps instead of overflowing on absurd
// stored values.
int64_t TotalLegacy(const repository::LegacyNotice& notice) {
  // Adding as unsigned makes an overflow wrap instead of being undefined. For counts -2 and 3 the
  // sum is 1, as it is for any pair whose sum fits.
  return static_cast<int64_t>(static_cast<uint64_t>(notice.migrated_count) +
                              static_cast<uint64_t>(notice.skipped_count));
}

// Answers a read that stopped.
void AnswerNoticeFailure(web::Context& ctx, const repository::LegacyNoticeFailure& f) {
  using repository::LegacyNoticeStep;
  // Each prefix is followed by the cause's message, for example "read migration notice failed:
  // save notice consumed flag failed: update refused".
  const std::string& cause = f.cause.message();
  switch (f.step) {
    case LegacyNoticeStep::kBasicRepo:
      return ctx.JSONError(500, answers::kQueryBasicFailed + cause);
    case LegacyNoticeStep::kOpen:
      return ctx.JSONError(500, answers::kOpenBasicDBFailed + cause);
    case LegacyNoticeStep::kRead:
      return ctx.JSONError(500, answers::kReadNoticeFailed + cause);
  }
}

}  // namespace

void GetLegacyBaseISOMigrationNotice(web::Context& ctx, const Services& services) {
  const repository::LegacyNoticeRead read =
      repository::ReadLegacyMigrationNotice(*services.registry);
  if (read.failure) return AnswerNoticeFailure(ctx, *read.failure);
  const repository::LegacyNotice& notice = read.notice;
  ctx.JSON(200, json::Map({
                    {"show", notice.show},
                    {"migrated", notice.migrated},
                    {"migrated_count", notice.migrated_count},
                    {"skipped_count", notice.skipped_count},
                    {"total_legacy_count", TotalLegacy(notice)},
                    {"migrated_at", notice.migrated_at},
                    {"notice_shown", notice.notice_shown},
                    {"notice_shown_at", notice.notice_shown_at},
                }));
}

}  // namespace handlers
