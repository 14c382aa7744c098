#pragma once
// Clang's thread-safety attributes, checked by a clang build with -Wthread-safety and empty for
// every other compiler. Mark the members a lock guards with GUARDED_BY and the functions that
// expect it held with REQUIRES.

#if defined(__clang__)
#define KAVRI_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KAVRI_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) KAVRI_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY KAVRI_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) KAVRI_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) KAVRI_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) KAVRI_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KAVRI_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KAVRI_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KAVRI_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KAVRI_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KAVRI_THREAD_ATTRIBUTE(no_thread_safety_analysis)
