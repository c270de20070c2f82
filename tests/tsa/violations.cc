// Lock mistakes that the thread-safety build must refuse. scripts/test compiles this file
// with the same warnings as the tsa build and fails unless clang reports every one of them,
// so a change that quietly switches the analysis off (an annotation macro expanding to
// nothing, a lost -Werror) cannot pass.
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace tavrind::base {

class Counter {
 public:
  // expected: reading variable 'count_' requires holding mutex 'mu_'
  int ReadWithoutLock() { return count_; }

  // expected: writing variable 'shared_count_' requires holding mutex 'shared_' exclusively
  void WriteUnderReadLock() {
    ReadLock lock(shared_);
    ++shared_count_;
  }

  // expected: calling function 'Bump' requires holding mutex 'mu_' exclusively
  void CallWithoutLock() { Bump(); }

  // expected: calling function 'Wait' requires holding mutex 'mu_' exclusively
  void WaitWithoutLock() { cv_.Wait(mu_); }

 private:
  void Bump() REQUIRES(mu_) { ++count_; }

  Mutex mu_;
  CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
  SharedMutex shared_;
  int shared_count_ GUARDED_BY(shared_) = 0;
};

}  // namespace tavrind::base
