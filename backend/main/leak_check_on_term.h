#pragma once

namespace main_cli {

// In a build with LeakSanitizer (the address-sanitized one), SIGTERM makes
// the running service check itself for leaks, then end by that signal as it
// would have without the check; the exit-time check never runs, since the
// service only ever ends by a signal or by an immediate exit. Anywhere else
// it does nothing. Call it first in main, before any thread starts: the
// threads inherit the blocked signal, which one watcher thread takes.
void CheckLeaksOnTerm();

}  // namespace main_cli
