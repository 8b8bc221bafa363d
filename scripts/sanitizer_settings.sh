# The compiler flags and runtime options of the sanitizer builds, shared by
# scripts/sanitize.sh (the project's builds) and scripts/sanitizer_probes/
# run.sh (the probes of the suppression rules), so both see the reports the
# same way. Sourced, not run.

sanitizer_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Compiler flags of one kind of build (asan or tsan); frame pointers give the
# reports whole stacks.
sanitizer_flags() {
  case "$1" in
    asan) echo "-fsanitize=address,undefined -fno-omit-frame-pointer" ;;
    tsan) echo "-fsanitize=thread -fno-omit-frame-pointer" ;;
    *) echo "unknown build kind $1 (asan or tsan)" >&2; return 1 ;;
  esac
}

# Linker flags of one kind of build. The address build links both runtimes
# statically: as two shared libraries, gcc's UBSan runtime writes its reports
# to standard error whatever log_path says, where the tests' captured output
# swallows them.
sanitizer_link_flags() {
  local flags
  flags=$(sanitizer_flags "$1") || return 1
  if [ "$1" = asan ]; then flags="$flags -static-libasan -static-libubsan"; fi
  echo "$flags"
}

# Sets the sanitizer options of every process started from here on to write
# their reports into directory $1 and to read the suppression files.
export_options() {
  local reports="$1" supp="$sanitizer_root/scripts/sanitizer-suppressions"
  # halt_on_error: an address error ends the process (ASan's default);
  # undefined behaviour is reported and the process goes on (UBSan's default).
  # fast_unwind_on_malloc=0: an allocation's stack is unwound through the
  # tables, not the frame pointers, so it goes on through the libraries built
  # without them (OpenSSL's, gRPC's) down to the code that called them. The
  # frame-pointer unwinder stops inside such a library, and a leak of an
  # object our code asked the library for would look like the library's own.
  export ASAN_OPTIONS="log_path=$reports/asan:suppressions=$supp/asan.supp:detect_leaks=1:fast_unwind_on_malloc=0"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
  # One runtime serves both, so they share one log_path (UBSan's wins).
  export UBSAN_OPTIONS="log_path=$reports/asan:suppressions=$supp/ubsan.supp:print_stacktrace=1"
  # TSan ends a process that reported with status 66 (its default), so a test
  # binary with a report fails in ctest's list as well.
  # history_size=7 (the largest) keeps enough of each thread's past that the
  # earlier access of a race keeps its stack ("failed to restore" otherwise).
  export TSAN_OPTIONS="log_path=$reports/tsan:suppressions=$supp/tsan.supp:second_deadlock_stack=1:history_size=7"
}
