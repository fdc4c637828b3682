// A minimal owning reference to a COM object: one Release per reference held.
#pragma once

#include <unknwn.h>

#include <utility>

namespace video {

template <class T>
class Ref {
 public:
  Ref() = default;
  ~Ref() { liberer(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      liberer();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  void liberer() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  // For the out-parameter of a creating call; releases what was held.
  T** adresse() {
    liberer();
    return &p_;
  }
  void** adresseVide() { return reinterpret_cast<void**>(adresse()); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T* detacher() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

}  // namespace video
