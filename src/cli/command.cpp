// The command framework: registry, usage text and dispatcher.
#include "cli/command.hpp"

#include "common/tab_writer.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

namespace vantrel::cli {

namespace {

// Turns a command line into an exit status and prints the help texts. Dispatch looks up the
// command by its exact name, parses what follows with the command's flag set or a temporary empty
// one, and then has RunCommand call PreRun and Run. The command list, the program name and the two
// stream pointers are process-wide and have no lock, so commands must be registered before
// Dispatch looks for them.
constexpr std::string_view kDescriptionFormat = "{}\n\n";
constexpr std::string_view kUsageOfFormat = "Usage of command \"{}\":\n\n";
constexpr std::string_view kWithOptionsFormat = "\t{} {} [options]\n\n";
constexpr std::string_view kOptionsHeading = "Options:\n\n";
constexpr std::string_view kWithoutOptionsFormat = "\t{} {}\n\n";
constexpr std::string_view kListString = "my string representation";

constexpr std::string_view kUnknownCommand = "unknown command \"{}\"\n\n";
constexpr std::string_view kProgramUsageFormat = "Usage:\n\n\t{} <command> [options]\n\n";
constexpr std::string_view kCommandsHeading = "Commands:\n\n";
constexpr std::string_view kCommandEntryFormat = "  {}\t{}\n";
constexpr std::string_view kCommandHelpFormat =
    "\nRun \"{} <command> -h\" for the options of a command.\n";
constexpr std::string_view kUnexpectedArgument = "unexpected argument \"{}\"\n";
constexpr std::string_view kNotRunnable = "command \"{}\" cannot be run";
constexpr std::string_view kFallbackProgramName = "vantrel";

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr std::array<std::string_view, 4> kHelpWords = {"-h", "-help", "--help", "help"};

// Null selects the standard stream. The choice is made at each write, so a change takes effect at
// once; the pointers own nothing, and a stream set here must outlive its use.
std::ostream* g_out = nullptr;
std::ostream* g_err = nullptr;

std::ostream& Out() { return g_out ? *g_out : std::cout; }
std::ostream& Err() { return g_err ? *g_err : std::cerr; }

// Built on the first call, so registration works even from another static's initializer.
std::vector<Command*>& Registry() {
  static std::vector<Command*> commands;
  return commands;
}

// argv[0] of this process, read back from the kernel.
std::string ProcessArgv0() {
  // The kernel separates the arguments with NUL bytes, so reading up to the first one yields
  // argv[0]. An unreadable file or an empty first element leads to the fallback name.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  if (in) std::getline(in, first, '\0');
  return first.empty() ? std::string(kFallbackProgramName) : first;
}

std::optional<std::string>& ProgramNameSetting() {
  static std::optional<std::string> name;
  return name;
}

void ListCommands(std::ostream& err) {
  std::string text = fmt::format(kProgramUsageFormat, ProgramName());
  text += kCommandsHeading;
  TabWriter table(text);
  for (const Command* cmd : AllCommands()) {
    table.Write(fmt::format(kCommandEntryFormat, cmd->name, cmd->summary));
  }
  table.Flush();
  text += fmt::format(kCommandHelpFormat, ProgramName());
  err << text;
  err.flush();
}

Command* FindCommand(std::string_view name) {
  // "-version" and "--version", as other programs take them, name the version command.
  if (name == "-version" || name == "--version") name = "version";
  for (Command* cmd : AllCommands()) {
    if (cmd->name == name) return cmd;
  }
  return nullptr;
}

bool IsHelpWord(std::string_view word) {
  for (auto w : kHelpWords) {
    if (w == word) return true;
  }
  return false;
}

// Runs PreRun and then Run; exceptions are reported like errors.
Outcome<void> RunCommand(const Command& cmd) {
  if (cmd.runner == nullptr) return Failure::Text(fmt::format(kNotRunnable, cmd.name));
  try {
    if (auto prepared = cmd.runner->PreRun(); !prepared) return prepared;
    return cmd.runner->Run();
  } catch (const std::exception& e) {
    return Failure::Text(e.what());
  }
}

}  // namespace

void Command::Usage() const {
  std::ostream& out = Out();
  out << fmt::format(kDescriptionFormat, description);
  out << fmt::format(kUsageOfFormat, name);
  if (has_options) {
    out << fmt::format(kWithOptionsFormat, ProgramName(), name);
    out << kOptionsHeading;
    // The listing goes to another stream; keep the two in order on a terminal.
    out.flush();
    if (flag_set != nullptr) flag_set->PrintDefaults();
  } else {
    out << fmt::format(kWithoutOptionsFormat, ProgramName(), name);
    out.flush();
  }
}

const std::vector<Command*>& AllCommands() { return Registry(); }

void Register(Command& command) { Registry().push_back(&command); }

Outcome<void> ListValue::Set(std::string_view text) {
  items_.emplace_back(text);
  return {};
}

std::string ListValue::String() const { return std::string(kListString); }

void SetProgramName(std::string name) { ProgramNameSetting() = std::move(name); }

const std::string& ProgramName() {
  auto& name = ProgramNameSetting();
  // Looked up on first use and then kept; a name set earlier, even an empty one, prevents the
  // lookup.
  if (!name) name = ProcessArgv0();
  return *name;
}

void SetStandardStreams(std::ostream* out, std::ostream* err) {
  g_out = out;
  g_err = err;
}

std::ostream& StandardOutput() { return Out(); }

int Dispatch(int argc, char** argv) {
  if (argc > 0 && argv[0] != nullptr) SetProgramName(argv[0]);
  if (argc < 2) {
    ListCommands(Err());
    return kExitUsage;
  }
  const std::string_view word = argv[1];
  Command* cmd = FindCommand(word);
  if (cmd == nullptr) {
    if (IsHelpWord(word)) {
      ListCommands(Err());
      return kExitOk;
    }
    Err() << fmt::format(kUnknownCommand, word);
    ListCommands(Err());
    return kExitUsage;
  }

  // A command without flags still gets help and errors for stray flags.
  std::optional<::vantrel::cli::FlagSet> no_flags;
  ::vantrel::cli::FlagSet* flags = cmd->flag_set;
  if (flags == nullptr) {
    flags = &no_flags.emplace(cmd->name);
    flags->SetOutput(&Err());
    flags->SetUsage([cmd] { cmd->Usage(); });
  }
  if (auto parsed = flags->Parse(std::vector<std::string>(argv + 2, argv + argc)); !parsed) {
    return parsed.error().code == Errc::help ? kExitOk : kExitUsage;
  }
  if (!flags->Args().empty()) {
    Err() << fmt::format(kUnexpectedArgument, flags->Args().front());
    Err().flush();
    cmd->Usage();
    return kExitUsage;
  }

  if (auto ran = RunCommand(*cmd); !ran) {
    if (ran.error().code == Errc::reported) return kExitFailure;
    Err() << ran.error().text << '\n';
    Err().flush();
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace vantrel::cli
