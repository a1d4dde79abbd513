// Thread-safety annotations: what a member is guarded by and which locks a function needs.
// Clang checks them with -Wthread-safety (the clang build of scripts/test turns it into an
// error); other compilers see nothing.
#pragma once

#if defined(__clang__)
#define RAMPART_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define RAMPART_THREAD_ANNOTATION(x)  // no-op
#endif

// A class whose objects are locks (a mutex), or that holds one for its lifetime (a scoped lock).
#define CAPABILITY(x) RAMPART_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY RAMPART_THREAD_ANNOTATION(scoped_lockable)

// The member may be read or written only with the given lock held.
#define GUARDED_BY(x) RAMPART_THREAD_ANNOTATION(guarded_by(x))
// The object the pointer member points to may be used only with the given lock held.
#define PT_GUARDED_BY(x) RAMPART_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this lock is taken before (or after) the given ones when both are held.
#define ACQUIRED_BEFORE(...) RAMPART_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) RAMPART_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller must hold the given locks (exclusively, or at least shared).
#define EXCLUSIVE_LOCKS_REQUIRED(...) \
  RAMPART_THREAD_ANNOTATION(exclusive_locks_required(__VA_ARGS__))
#define SHARED_LOCKS_REQUIRED(...) RAMPART_THREAD_ANNOTATION(shared_locks_required(__VA_ARGS__))
// The caller must not hold the given locks (the function takes them itself).
#define LOCKS_EXCLUDED(...) RAMPART_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes, or gives back, the given lock (`this` when none is named).
#define EXCLUSIVE_LOCK_FUNCTION(...) RAMPART_THREAD_ANNOTATION(exclusive_lock_function(__VA_ARGS__))
#define SHARED_LOCK_FUNCTION(...) RAMPART_THREAD_ANNOTATION(shared_lock_function(__VA_ARGS__))
#define UNLOCK_FUNCTION(...) RAMPART_THREAD_ANNOTATION(unlock_function(__VA_ARGS__))
// The function tries to take the lock and returns `x` when it did.
#define EXCLUSIVE_TRYLOCK_FUNCTION(...) \
  RAMPART_THREAD_ANNOTATION(exclusive_trylock_function(__VA_ARGS__))
// The function returns the given lock (lets the analysis follow accessors).
#define LOCK_RETURNED(x) RAMPART_THREAD_ANNOTATION(lock_returned(x))
// The function checks at run time that the lock is held; the analysis takes it as held after.
#define ASSERT_EXCLUSIVE_LOCK(...) RAMPART_THREAD_ANNOTATION(assert_exclusive_lock(__VA_ARGS__))

// Turns the analysis off for one function: for code whose locking it cannot follow. Say why.
#define NO_THREAD_SAFETY_ANALYSIS RAMPART_THREAD_ANNOTATION(no_thread_safety_analysis)
