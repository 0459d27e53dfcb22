// Clang thread-safety annotations: macros that mark which lock guards which
// data and which functions take, hold or must not hold a lock. clang checks
// them with -Wthread-safety; other compilers see nothing.
//
// Header only, no state.
#pragma once

#if defined(__clang__)
#define VORLAP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VORLAP_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a "capability" in clang's words).
#define VORLAP_CAPABILITY(name) VORLAP_THREAD_ANNOTATION(capability(name))
// An RAII type that holds a lock for its lifetime.
#define VORLAP_SCOPED_CAPABILITY VORLAP_THREAD_ANNOTATION(scoped_lockable)
// Data read or written only with the lock held.
#define VORLAP_GUARDED_BY(x) VORLAP_THREAD_ANNOTATION(guarded_by(x))
// Data behind a pointer read or written only with the lock held.
#define VORLAP_PT_GUARDED_BY(x) VORLAP_THREAD_ANNOTATION(pt_guarded_by(x))
// The caller holds the lock(s).
#define VORLAP_REQUIRES(...) \
  VORLAP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold the lock(s): the function takes them itself.
#define VORLAP_EXCLUDES(...) \
  VORLAP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes the lock(s) and returns holding them.
#define VORLAP_ACQUIRE(...) \
  VORLAP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function releases the lock(s) the caller held.
#define VORLAP_RELEASE(...) \
  VORLAP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function tries to take the lock; the first argument is the value it
// returns on success.
#define VORLAP_TRY_ACQUIRE(...) \
  VORLAP_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// This lock is taken before (after) the given one(s) when both are held.
#define VORLAP_ACQUIRED_BEFORE(...) \
  VORLAP_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define VORLAP_ACQUIRED_AFTER(...) \
  VORLAP_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// Returns a reference to the given lock (for accessors).
#define VORLAP_RETURN_CAPABILITY(x) VORLAP_THREAD_ANNOTATION(lock_returned(x))
// The function is not checked (say why where it is used).
#define VORLAP_NO_THREAD_SAFETY_ANALYSIS \
  VORLAP_THREAD_ANNOTATION(no_thread_safety_analysis)
