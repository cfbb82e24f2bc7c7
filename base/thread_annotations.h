// Clang's thread-safety attributes, so that its analysis can check which lock guards what.
// Other compilers see nothing.
#pragma once

#if defined(__clang__)
// Under Clang each macro below becomes the named attribute; with other compilers ORVIK_TSA drops
// it, so the annotations only feed Clang's analysis.
#define ORVIK_TSA(x) __attribute__((x))
#else
#define ORVIK_TSA(x)
#endif

#define CAPABILITY(x) ORVIK_TSA(capability(x))
#define SCOPED_CAPABILITY ORVIK_TSA(scoped_lockable)
#define GUARDED_BY(x) ORVIK_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) ORVIK_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ORVIK_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORVIK_TSA(acquired_after(__VA_ARGS__))
// REQUIRES marks a function whose caller must hold the capability on entry; EXCLUDES marks one
// whose caller must not.
#define REQUIRES(...) ORVIK_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ORVIK_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORVIK_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORVIK_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ORVIK_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) ORVIK_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ORVIK_TSA(no_thread_safety_analysis)
