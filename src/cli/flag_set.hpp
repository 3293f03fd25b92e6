// FlagSet: a named set of command-line flags and their parser.
//
// Flags are written "-name" or "--name", with the value as "-name=value" or,
// for flags that are not bools, as the next argument ("-name value"). A bool
// flag alone means true; "-name=false" (or 0, f, F, FALSE, False) turns it
// off. A lone "--" ends the flags; so does the first argument that is not a
// flag. What is left is available as Args().
//
// Parse errors are returned to the caller: the error text and a line feed are
// written to the set's output (standard error by default), the usage function
// is called, and the error is returned. "-h", "-help" and "--help", when no
// such flag is defined, call the usage function and return Errc::help.
//
// Flags are defined once, at start-up; a name defined twice, or one that
// begins with "-" or contains "=", is a programming error and ends the process.
// A set is not safe for concurrent use.
#pragma once

#include "cli/errors.hpp"
#include "common/failure.hpp"

#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::cli {

// The value behind a flag.
class Value {
 public:
  virtual ~Value() = default;
  // Takes the text given on the command line; an error rejects it.
  virtual Outcome<void> Set(std::string_view text) = 0;
  // The current value as text (shown as the default in the flag listing).
  virtual std::string String() const = 0;
  // Whether the flag may be given without a value ("-name" meaning "-name=true").
  virtual bool IsBoolFlag() const { return false; }
};

enum class ErrorHandling {
  ContinueOnError,  // Parse returns the error to its caller
};

class FlagSet {
 public:
  explicit FlagSet(std::string name, ErrorHandling handling = ErrorHandling::ContinueOnError);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  const std::string& Name() const noexcept { return name_; }

  // A text flag; the returned value lives as long as the set.
  std::string& String(std::string name, std::string default_value, std::string help);
  // A text flag stored in `target`, which is set to the default now.
  void StringVar(std::string& target, std::string name, std::string default_value,
                 std::string help);
  // A bool flag; the returned value lives as long as the set.
  bool& Bool(std::string name, bool default_value, std::string help);
  void BoolVar(bool& target, std::string name, bool default_value, std::string help);
  // A whole-number flag stored in `target`, which is set to the default now.
  void IntVar(int& target, std::string name, int default_value, std::string help);
  // A flag with a value of the caller's, which must outlive the set. Its
  // current String() is the default; `zero_text` is the String() of the type's
  // zero value, and a default equal to it is not shown in the listing.
  void Var(Value& value, std::string name, std::string help, std::string zero_text);
  // As above, with the zero value's text taken from a default-made T.
  template <std::derived_from<Value> T>
    requires std::default_initializable<T>
  void Var(T& value, std::string name, std::string help) {
    Var(static_cast<Value&>(value), std::move(name), std::move(help), T{}.String());
  }

  // Parses `args` (the arguments after the command, without the program name).
  Outcome<void> Parse(std::vector<std::string> args);
  bool Parsed() const noexcept { return parsed_; }
  // Whether the last Parse set flag `name` (given on the command line, even
  // to its default value).
  bool IsSet(std::string_view name) const;
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const noexcept { return args_; }

  // Writes the listing of all flags, in name order, to the output: per flag
  //   "  -name[ string| value]\n    \t<help, each line break followed by four blanks and a tab>
  //    [ (default ...)]\n".
  void PrintDefaults() const;

  // Called on parse errors and help; by default "Usage of <name>:\n" and the listing.
  void SetUsage(std::function<void()> usage);
  // Where errors and the listing go; nullptr restores standard error.
  void SetOutput(std::ostream* output) noexcept { output_ = output; }
  std::ostream& Output() const noexcept;

 private:
  struct Flag {
    std::string help;
    Value* value = nullptr;
    std::unique_ptr<Value> owned;  // set for the set's own text and bool values
    std::string default_text;
    std::string zero_text;
    bool is_text = false;
    bool is_int = false;
  };

  void Define(std::unique_ptr<Value> owned, Value& value, std::string name, std::string help,
              std::string zero_text, bool is_text);
  // Parses the flag at args_[pos_]; `done` becomes true when the flags have ended.
  Outcome<void> ParseOne(bool& done);
  Failure Fail(std::string text);
  void CallUsage();

  std::string name_;
  ErrorHandling handling_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> args_;
  std::set<std::string, std::less<>> given_;
  std::size_t pos_ = 0;
  bool parsed_ = false;
  std::function<void()> usage_;
  std::ostream* output_ = nullptr;
};

}  // namespace vantrel::cli
