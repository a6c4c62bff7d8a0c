#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

// The console layer: every line the tool shows goes through here, so that quiet mode, colours
// and the session transcript (the output capture) apply to all of it alike. Main thread only.
namespace ReplUi::Basic {

void Initialize(bool quiet);
bool IsQuietMode();
// Every printed piece (status lines, layout lines, table rows, tree lines) is handed to the
// capture exactly as written. An empty callable removes it.
void SetOutputCapture(std::function<void(const std::string&)> capture);

// Status lines: "[+] ", "[x] " (standard error, shown also in quiet mode), "[!] ", "[*] ".
void Success(const std::string& text);
void Error(const std::string& text);
void Error(const std::exception& error);
void Warning(const std::string& text);
void Info(const std::string& text);

void Header(const std::string& title);
void Separator();
void Blank();
void PrintKeyValue(const std::string& key, const std::string& value);
void PrintLine(const std::string& text);

// A table whose columns are as wide on screen as their widest cell.
class Table {
 public:
  explicit Table(std::vector<std::string> headers);
  void AddRow(std::vector<std::string> cells);
  void Print() const;

 private:
  void Measure();

  std::vector<std::string> headers_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<unsigned> widths_;
};

// A two-level tree: branches and their leaves.
class TreeView {
 public:
  struct Node {
    std::string label;
    std::string value;
    std::vector<Node> children;
  };

  explicit TreeView(std::string title);
  void AddBranch(const std::string& label, const std::string& value);
  // Under the last branch; a branch of its own when there is none yet.
  void AddLeaf(const std::string& label, const std::string& value);
  void Print() const;

 private:
  std::string title_;
  std::vector<Node> nodes_;
};

// One line redrawn in place with a carriage return; never captured.
class ProgressBar {
 public:
  // A total of 0 or less shows a spinner instead of a percentage.
  ProgressBar(std::string label, int total);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // The status text is not shown: the bar's line keeps a fixed form. A negative count shows 0.
  void Update(int current, const std::string& text);
  void Complete();

 private:
  void Render() const;

  std::string label_;
  int total_;
  int current_ = 0;
  bool completed_ = false;
};

// Read one line through the loop's line reader; "Username: " and "Password: " are not captured.
// End of input, a read error or a signal at the prompt yield an empty text.
std::string PromptUsername();
std::string PromptPassword();
// The same reader for a prompt the caller wrote itself.
std::string ReadPromptLine();

}  // namespace ReplUi::Basic
