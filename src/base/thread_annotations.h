// Lock annotations checked by clang's -Wthread-safety; they expand to nothing under g++.
#pragma once

#if defined(__clang__)
// Wraps the argument in an attribute, so GUARDED_BY(mu_) becomes __attribute__((guarded_by(mu_)));
// under any other compiler the argument is dropped unchecked.
#define TAVRIND_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAVRIND_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TAVRIND_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TAVRIND_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TAVRIND_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TAVRIND_THREAD_ANNOTATION(pt_guarded_by(x))
// The variadic forms pass every listed capability through unchanged, so one annotation can name
// several locks.
#define REQUIRES(...) TAVRIND_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TAVRIND_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) TAVRIND_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TAVRIND_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TAVRIND_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TAVRIND_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TAVRIND_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TAVRIND_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The caller must not hold the lock, as with TimerQueue::Schedule, which takes mu_ itself.
#define EXCLUDES(...) TAVRIND_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TAVRIND_THREAD_ANNOTATION(assert_capability(x))
// Turns the analysis off for one function whose locking it cannot follow.
#define NO_THREAD_SAFETY_ANALYSIS TAVRIND_THREAD_ANNOTATION(no_thread_safety_analysis)
