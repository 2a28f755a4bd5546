// Clang's thread-safety analysis (-Wthread-safety): locks are capabilities, members name
// the lock that guards them, functions name the locks they need or take. Other compilers
// see nothing. The clang build of the tests turns every finding into an error.
#pragma once

#if defined(__clang__)
#define VARA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VARA_THREAD_ANNOTATION(x)
#endif

/// A class whose objects are locks.
#define CAPABILITY(name) VARA_THREAD_ANNOTATION(capability(name))
/// A class that holds a lock for its lifetime.
#define SCOPED_CAPABILITY VARA_THREAD_ANNOTATION(scoped_lockable)
/// A member read or written only with the lock held.
#define GUARDED_BY(lock) VARA_THREAD_ANNOTATION(guarded_by(lock))
/// A pointer member whose target is read or written only with the lock held.
#define PT_GUARDED_BY(lock) VARA_THREAD_ANNOTATION(pt_guarded_by(lock))
/// Lock order: this lock is taken only after (before) the named ones.
#define ACQUIRED_AFTER(...) VARA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) VARA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
/// The caller holds the lock.
#define REQUIRES(...) VARA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
/// The function takes (gives up) the lock and returns holding it (without it).
#define ACQUIRE(...) VARA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VARA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VARA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
/// The caller must not hold the lock: the function takes it, or waits for others.
#define EXCLUDES(...) VARA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
/// The function returns a reference to the lock.
#define RETURN_CAPABILITY(x) VARA_THREAD_ANNOTATION(lock_returned(x))
/// The analysis takes the lock as held from here on (checked at run time, if at all).
#define ASSERT_CAPABILITY(x) VARA_THREAD_ANNOTATION(assert_capability(x))
/// The function is not analysed; say why where it is used.
#define NO_THREAD_SAFETY_ANALYSIS VARA_THREAD_ANNOTATION(no_thread_safety_analysis)
