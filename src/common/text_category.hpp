// An error category whose codes read as fixed texts: a subsystem names its
// category and gives one function from its enum's values to their texts.
#pragma once

#include <boost/system/error_category.hpp>

#include <string>
#include <string_view>

namespace vantrel {

// Boost's category base has a protected, non-virtual destructor by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class TextCategory final : public boost::system::error_category {
 public:
  using Texts = std::string_view (*)(int value);
  TextCategory(const char* name, Texts texts) : name_(name), texts_(texts) {}

  const char* name() const noexcept override { return name_; }
  std::string message(int value) const override { return std::string(texts_(value)); }

 private:
  const char* name_;
  Texts texts_;
};
#pragma GCC diagnostic pop

}  // namespace vantrel
