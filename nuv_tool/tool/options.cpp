/*
 * Turns the argument vector into the caller's NuvOptions and prints the usage and version texts.
 * ParseCommandLine walks the arguments once from left to right and writes straight into the
 * struct, so fields set before an error or before a help or version word keep their new values.
 * For help and version it only sets a flag; printing the text is left to the caller. Error lines
 * go to standard error and the two texts to standard output, both through the console layer.
 */
#include "nuv_tool/tool/options.h"

#include <string>

#include "repl_ui/console_io.h"

namespace {

// Both texts print this, and the tests compare with the literal number, so the two change
// together.
constexpr const char* kVersion = "1.0.0";
// The position is the number stored in options.mode, so the order must match the numbering in
// NuvOptions. A new word also needs the loop bound of 6, the invalid-mode message and the help
// text changed.
constexpr const char* kModes[] = {"minimal", "interactive", "full", "connectivity", "disks", "auth"};

void ErrorLine(const std::string& text) { ReplUi::ConsoleIo::WriteErr(text + "\n"); }

}  // namespace

bool ParseCommandLine(int argc, char** argv, NuvOptions& options) {
  // Index 0 is the program name. With no further arguments the loop is skipped and the defaults
  // stand.
  for (int i = 1; i < argc; ++i) {
    // Invalid UTF-8 arrives as U+FFFD and so matches no option word.
    const std::string word = Common::ToStdString(Common::ToString(argv[i]));
    // With argc 3, "-u" at index 1 has a value because 2 < 3; with argc 2 it has none. Computed
    // before value() moves i.
    const bool hasValue = i + 1 < argc;
    // Moves i onto the value, so that the loop's own increment then steps past it. Call it once
    // per option and only after the hasValue check.
    auto value = [&]() { return Common::ToString(argv[++i]); };
    // Returns false so that a branch can report and leave in one statement.
    auto missing = [&](const std::string& name) {
      ErrorLine("Error: " + name + " requires an argument");
      return false;
    };
    // Nothing after this word is looked at: "--help stray" succeeds, while "stray --help" fails on
    // its first word.
    if (word == "-h" || word == "--help") {
      options.showHelp = true;
      return true;
    }
    if (word == "--version") {
      options.showVersion = true;
      return true;
    }
    if (word == "-u" || word == "--username") {
      if (!hasValue) return missing(word);
      options.username = value();
    } else if (word == "-p" || word == "--password") {
      if (!hasValue) return missing(word);
      options.password = value();
      // A flag apart from the string lets an empty password argument still count as given.
      options.promptForPassword = false;
    } else if (word == "--server") {
      if (!hasValue) return missing(word);
      options.serverUrl = value();
    } else if (word == "--list-dcs") {
      options.listDataCenters = true;
    } else if (word == "--dc") {
      if (!hasValue) return missing(word);
      options.dataCenter = value();
    } else if (word == "--mode") {
      if (!hasValue) return missing(word);
      const std::string mode = Common::ToStdString(value());
      bool known = false;
      // The match is exact and case-sensitive: "auth" is found at 5, "Full" nowhere.
      for (std::int32_t m = 0; m < 6; ++m) {
        if (mode == kModes[m]) {
          options.mode = m;
          known = true;
        }
      }
      if (!known) {
        ErrorLine("Error: Invalid mode '" + mode + "'");
        ErrorLine("Valid modes: minimal, interactive, full, connectivity, disks, auth");
        return false;
      }
    } else if (word == "--proxy") {
      if (!hasValue) return missing(word);
      options.proxyUrl = value();
    } else if (word == "--proxy-user") {
      if (!hasValue) return missing(word);
      options.proxyUser = value();
    } else if (word == "--proxy-pass") {
      if (!hasValue) return missing(word);
      options.proxyPassword = value();
    } else if (word == "-v" || word == "--verbose") {
      options.verbose = true;
    } else if (word == "-q" || word == "--quiet") {
      options.quiet = true;
    } else if (word == "--log-dir") {
      if (!hasValue) return missing(word);
      const Common::String folder = value();
      // Only the bare word selects the product's folder; "./prod" is kept as an ordinary path.
      if (folder == Common::ToString("prod")) {
        options.productLogs = true;
        options.logDirectory.clear();
      } else {
        // Each branch sets both fields, so the last --log-dir wins whichever form came before it.
        options.logDirectory = folder;
        options.productLogs = false;
      }
    } else {
      // No positional arguments exist, so a bare word ends up here too.
      ErrorLine("Error: Unknown option '" + word + "'");
      ErrorLine("Use --help for usage information");
      return false;
    }
  }
  return true;
}

// Builds the whole text in one string and writes it with a single call. The tests address its
// lines by number, so adding or removing one shifts their expectations.
void DisplayHelp() {
  // The parentheses matter: braces would make a string of two characters instead of forty.
  const std::string rule(40, '=');
  std::string text;
  auto line = [&text](const std::string& l) { text += l + "\n"; };
  line("");
  line(rule);
  line("Nuvoscope (NUV) for Harbrix");
  line(std::string("Version ") + kVersion);
  line(rule);
  line("");
  line("DESCRIPTION:");
  line("    NUV is a diagnostic tool that validates connectivity to Zentrik cloud services");
  line("    and measures backup storage performance. It helps diagnose customer connectivity");
  line("    issues by systematically testing authentication, cloud endpoints, and storage.");
  line("");
  line("USAGE:");
  line("    nuv_tool [OPTIONS]");
  line("");
  line("OPTIONS:");
  line("    Authentication:");
  line("        -u, --username <email>      Zentrik Account username/email");
  line("        -p, --password <password>   Password (not recommended, use interactive prompt)");
  line(std::string("        --server <url>              Override server URL (default: ") + NUV_ACCOUNT_SERVICE_HOST +
       ")");
  line("");
  line("    Operations:");
  line("        --list-dcs                  List available datacenters and exit");
  line("        --dc <dc-name>              Test specific datacenter only");
  line("        --mode <mode>               Operation mode: minimal|interactive|full|connectivity|disks|auth");
  line("                                    (default: interactive)");
  line("");
  line("    Proxy:");
  line("        --proxy <url>               HTTP proxy URL ([user:pass@]host[:port])");
  line("        --proxy-user <username>     Proxy username");
  line("        --proxy-pass <password>     Proxy password");
  line("");
  line("    Output:");
  line("        -v, --verbose               Enable verbose logging");
  line("        -q, --quiet                 Quiet mode (minimal output)");
  line("        --log-dir <path>            Log file directory");
  line("                                      - 'prod' = product logs location");
  line("                                      - <path> = custom directory");
  line("                                      - default = current directory");
  line("");
  line("    Help:");
  line("        -h, --help                  Display this help message");
  line("        --version                   Display version information");
  line("");
  line("EXAMPLES:");
  const std::string user = "    nuv_tool -u user@example.com";
  const std::pair<const char*, std::string> examples[] = {
      {"    # Interactive mode (prompts for password)", user},
      {"    # List available datacenters", user + " --list-dcs"},
      {"    # Test specific datacenter", user + " --dc dc-eu1.zentrik.invalid"},
      {"    # Use proxy", user + " --proxy proxy.example.com:8080"},
      {"    # Verbose mode for debugging", user + " -v"},
  };
  // Three lines per example, the last one blank, so five examples take up 15 lines.
  for (const auto& [comment, command] : examples) {
    line(comment);
    line(command);
    line("");
  }
  line("NOTES:");
  line("    - Password is prompted securely if not provided via command-line");
  line("    - All sensitive information is masked in logs");
  line("    - Generated logs: nuv_event.log, nuv_hx.log, nuv_curl.log");
  line("");
  line("FOR MORE INFORMATION:");
  line("    See the Zentrik knowledge base article \"Nuvoscope (NUV)\": https://kb.zentrik.invalid/nuvoscope");
  line("");
  ReplUi::ConsoleIo::WriteOut(text);
}

void DisplayVersion() {
  ReplUi::ConsoleIo::WriteOut(std::string("Nuvoscope (NUV) for Harbrix\nVersion ") + kVersion +
                              "\nCopyright (c) Zentrik. All rights reserved.\n");
}
