#include "main/leak_check_on_term.h"

#if defined(__SANITIZE_ADDRESS__)
#include <pthread.h>
#include <sanitizer/lsan_interface.h>

#include <csignal>
#include <thread>
#endif

namespace main_cli {

#if defined(__SANITIZE_ADDRESS__)

void CheckLeaksOnTerm() {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &term, nullptr) != 0) return;
  std::thread([term] {
    int signal = 0;
    while (sigwait(&term, &signal) != 0) {
    }
    // The report goes where the sanitizer options say (log_path).
    __lsan_do_recoverable_leak_check();
    // Ended by the signal itself, so whoever waits sees what it always saw.
    std::signal(SIGTERM, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    std::raise(SIGTERM);
  }).detach();
}

#else

void CheckLeaksOnTerm() {}

#endif

}  // namespace main_cli
