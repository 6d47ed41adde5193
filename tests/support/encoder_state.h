// encoder_state.h -- a compression state with hand-owned level-1 work
// arrays, wired the way the compression stream wires its own (ptr and mtfv
// over arr1, block over arr2), for tests that drive the coding stages one
// at a time without a stream.
#pragma once

#include <memory>
#include <vector>

#include "vqlib_private.h"

namespace vqtest {

class EncoderState {
 public:
  EncoderState() : arr1_(100000), arr2_(100000 + VQ_N_OVERSHOOT), ftab_(65537), s_(new EState()) {
    s_->arr1 = arr1_.data();
    s_->arr2 = arr2_.data();
    s_->ftab = ftab_.data();
    s_->ptr = arr1_.data();
    s_->mtfv = reinterpret_cast<UInt16*>(arr1_.data());
    s_->block = reinterpret_cast<UChar*>(arr2_.data());
    s_->blockSize100k = 1;
    s_->nblockMAX = 100000 - 19;
    s_->workFactor = 30;
    s_->verbosity = 0;
  }

  EState* s() const { return s_.get(); }

 private:
  std::vector<UInt32> arr1_, arr2_, ftab_;
  std::unique_ptr<EState> s_;
};

}  // namespace vqtest
