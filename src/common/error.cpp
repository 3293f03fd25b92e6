// Error values.
#include "common/error.hpp"

namespace vantrel {

struct Error::Impl {
  std::string message;
  Error cause;
  boost::system::error_code code;
};

Error Error::New(std::string message) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), {}, {}}));
}

Error Error::Wrap(std::string_view format, const Error& cause) {
  std::string text;
  const auto at = format.find("%w");
  if (at == std::string_view::npos) {
    text.assign(format);
  } else {
    text.reserve(format.size() + cause.Message().size());
    text.append(format.substr(0, at)).append(cause.Message()).append(format.substr(at + 2));
  }
  return Error(std::make_shared<const Impl>(Impl{std::move(text), cause, {}}));
}

Error Error::FromCode(const boost::system::error_code& ec) { return FromCode(ec, ec.message()); }

Error Error::FromCode(const boost::system::error_code& ec, std::string message) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), {}, ec}));
}

const std::string& Error::Message() const noexcept {
  static const std::string empty;
  return impl_ ? impl_->message : empty;
}

Error Error::Cause() const { return impl_ ? impl_->cause : Error(); }

boost::system::error_code Error::Code() const {
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.impl_.get()) {
    if (p->code) return p->code;
  }
  return {};
}

bool Error::Is(const Error& target) const noexcept {
  if (!target) return !impl_;
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.impl_.get()) {
    if (p == target.impl_.get()) return true;
  }
  return false;
}

}  // namespace vantrel
