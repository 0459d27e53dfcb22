// Sanitizer defaults built into the service binary of a sanitizer build.
//
// The end-to-end and fault tests start the binary with a clean environment,
// so the *SAN_OPTIONS variables of the test run do not reach it. These
// defaults make any finding end the process at once with status 66, which no
// test expects, so a finding in the binary fails the test that ran it. (The
// binary ends with _Exit, so a report that only waited for the exit would
// never be seen.)
//
// Linked only when VORLAP_SANITIZE is set; variables in the environment still
// win over these.

extern "C" {

const char* __asan_default_options() { return "halt_on_error=1:exitcode=66:detect_stack_use_after_return=1"; }

const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1:exitcode=66"; }

const char* __tsan_default_options() { return "halt_on_error=1:exitcode=66:second_deadlock_stack=1"; }

// The suppressions of scripts/sanitizers/tsan.supp (see there for why).
const char* __tsan_default_suppressions() {
  return
#include "tsan_suppressions.inc"
      ;
}

}  // extern "C"
