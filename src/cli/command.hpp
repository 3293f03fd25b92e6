// The command framework: the record of a command, the interface that runs it,
// the process-wide registry, and the dispatcher behind main().
//
// Commands are made and registered once at process start and live until the
// process ends; nothing removes them. Registration, the program name and the
// stream settings are start-up configuration, not meant to change while
// commands run on other threads.
#pragma once

#include "cli/flag_set.hpp"
#include "common/failure.hpp"

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::cli {

// Runs a command: PreRun checks and derives the options, Run (only after a
// successful PreRun) does the work.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual Outcome<void> PreRun() = 0;
  virtual Outcome<void> Run() = 0;
};

struct Command {
  std::string name;         // selects the command on the command line
  std::string summary;      // one line, shown in the list of commands
  std::string description;  // first paragraph of the usage text
  bool custom_flags = false;
  bool has_options = false;  // whether the command takes flags
  ::vantrel::cli::FlagSet* flag_set = nullptr;
  CommandRunner* runner = nullptr;

  // Writes the usage text to standard output:
  //   "<Description>\n\nUsage of command \"<Name>\":\n\n" then, with options,
  //   "\t<program> <Name> [options]\n\nOptions:\n\n" followed by the flag
  //   listing on the flag set's own output; without, "\t<program> <Name>\n\n".
  void Usage() const;
};

// A command whose failure's reason it has logged already returns Errc::reported: Dispatch
// exits with failure without printing anything more.

// The registered commands, in the order of registration.
const std::vector<Command*>& AllCommands();
// Appends `command`, which must live until the process ends.
void Register(Command& command);

// A repeatable flag: every value given is appended, in command-line order.
class ListValue final : public Value {
 public:
  // Appends `text`; never fails.
  Outcome<void> Set(std::string_view text) override;
  // Always "my string representation", so the listing shows no default.
  std::string String() const override;

  const std::vector<std::string>& Items() const noexcept { return items_; }

 private:
  std::vector<std::string> items_;
};

// The program name shown in usage texts: the first element of the process's
// argument list unless set (Dispatch sets it from its argv[0]).
void SetProgramName(std::string name);
const std::string& ProgramName();

// Where Usage and Dispatch write instead of standard output and standard
// error; nullptr restores the default. Flag sets keep their own output.
void SetStandardStreams(std::ostream* out, std::ostream* err);
// The stream commands write their normal output to (standard output unless set).
std::ostream& StandardOutput();

// Runs the command named by argv[1] with the arguments after it:
//   - no command, or one not registered: the list of commands on standard
//     error, status 2 ("-h", "-help", "--help" or "help" instead: status 0);
//   - help asked for after the command: its usage, status 0;
//   - a flag error, or an argument left after the flags: status 2;
//   - PreRun, then Run only if PreRun succeeded; an error (or an exception)
//     is written with a line feed on standard error, status 1;
//   - success: status 0.
int Dispatch(int argc, char** argv);

}  // namespace vantrel::cli
