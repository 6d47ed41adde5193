// encoder_state.h -- a compression state with hand-owned level-1 work
// arrays, attached the way the compression stream attaches its own, for
// tests that drive the coding stages one at a time without a stream.
#pragma once

#include <memory>
#include <vector>

#include "common/internal.h"

namespace vqtest {

class EncoderState {
 public:
  EncoderState() : arr1_(BlockWorkspace::order_words(100000)), arr2_(BlockWorkspace::block_words(100000)), ftab_(BlockWorkspace::kFtabWords), s_(new EState()) {
    attach_workspace(s_.get(), BlockWorkspace{arr1_.data(), arr2_.data(), ftab_.data(), 100000});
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
