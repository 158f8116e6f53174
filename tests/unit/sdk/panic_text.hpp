#pragma once

#include <string>

#include "support/panic.hpp"

// The message of the panic that f raises, or "(no panic)".
template <class F>
std::string panic_text(F&& f) {
  try {
    f();
  } catch (const support::Panic& p) {
    return p.message();
  }
  return "(no panic)";
}
