#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/macos/proxy.hpp"
#include "support/temp_env.hpp"

namespace norvel::testing {

// What a fake tool prints and how it exits.
struct Answer {
  std::string out;
  std::string err;
  int code = 0;
  bool hang = false;  // never answers; the caller's time limit has to end it
};

inline constexpr const char* kLegend =
    "An asterisk (*) denotes that a network service is disabled.";

// networksetup -listallnetworkservices as the tool prints it.
inline Answer listing(const std::vector<std::string>& lines) {
  std::string out = std::string(kLegend) + "\n";
  for (const auto& line : lines) out += line + "\n";
  return {out, "", 0};
}

// The real tool's answers (errors on standard output, as observed).
inline Answer unknown_service(const std::string& service) {
  return {
      service + " is not a recognized network service.\n** Error: The parameters were not valid.\n",
      "", 4};
}
inline Answer not_admin() {
  return {"** Error: Command requires admin privileges.\n", "", 14};
}

struct ToolCall {
  std::string tool;
  std::vector<std::string> args;
  std::string input;  // what scutil read on standard input

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// Fake networksetup and scutil scripts in a private folder. Each run appends
// its argv to a log (scutil also keeps its standard input); answers come
// from per-test rules, the first matching rule winning. Unmatched
// networksetup commands succeed silently, like the real tool.
class FakeMacosTools {
 public:
  // networksetup <command> <service> … answers with `answer`; "*" matches
  // any service.
  void on(std::string command, std::string service, Answer answer) {
    rules_.push_back({std::move(command), std::move(service), std::move(answer)});
  }
  void listing_answer(Answer answer) { listing_ = std::move(answer); }
  void scutil_answer(Answer answer) { scutil_ = std::move(answer); }
  // Like scutil run by a user who may not write the dynamic store: every
  // `set` is answered "  Permission denied" on standard output, exit 0.
  void scutil_refuses_writes() { refuse_writes_ = true; }
  void scutil_proxy_answer(Answer answer) { proxy_ = std::move(answer); }

  platform::macos::ProxyTools tools(
      std::chrono::milliseconds call_limit = std::chrono::milliseconds(3000)) {
    install();
    return {dir_.path() / "networksetup", dir_.path() / "scutil", call_limit};
  }

  std::vector<ToolCall> calls() const {
    std::vector<ToolCall> calls;
    std::istringstream log(read_text(dir_.path() / "calls.log"));
    std::size_t number = 0;
    for (std::string line; std::getline(log, line);) {
      ++number;
      ToolCall call;
      std::istringstream fields(line);
      std::getline(fields, call.tool, '\t');
      for (std::string arg; std::getline(fields, arg, '\t');) call.args.push_back(arg);
      if (line.size() > call.tool.size() && line.back() == '\t') call.args.push_back("");
      auto input = dir_.path() / ("stdin." + std::to_string(number));
      if (std::filesystem::exists(input)) call.input = read_text(input);
      calls.push_back(std::move(call));
    }
    return calls;
  }

  // The arguments of every networksetup run, in order.
  std::vector<std::vector<std::string>> networksetup_args() const {
    std::vector<std::vector<std::string>> args;
    for (const auto& call : calls()) {
      if (call.tool == "networksetup") args.push_back(call.args);
    }
    return args;
  }

  // The scripts scutil was given on standard input, in order.
  std::vector<std::string> scutil_scripts() const {
    std::vector<std::string> scripts;
    for (const auto& call : calls()) {
      if (call.tool == "scutil" && call.args.empty()) scripts.push_back(call.input);
    }
    return scripts;
  }

 private:
  struct Rule {
    std::string command;
    std::string service;
    Answer answer;
  };

  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    return out + "'";
  }

  // Stores the answer's texts in files and returns the shell line giving it.
  std::string answer_line(const std::string& name, const Answer& answer) const {
    if (answer.hang) return "exec sleep 30";
    write_text(dir_.path() / (name + ".out"), answer.out);
    write_text(dir_.path() / (name + ".err"), answer.err);
    return "answer " + name + " " + std::to_string(answer.code);
  }

  std::string preamble(const char* tool) const {
    return "#!/bin/sh\nd=" + quoted(dir_.path().string()) + "\n{ printf '%s' " + tool +
           "; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; printf '\\n'; } >> "
           "\"$d/calls.log\"\n"
           "n=$(($(wc -l < \"$d/calls.log\")))\n"
           "answer() { cat \"$d/$1.out\"; cat \"$d/$1.err\" >&2; exit \"$2\"; }\n";
  }

  void install() const {
    std::string networksetup = preamble("networksetup");
    networksetup += "if [ \"$1\" = -listallnetworkservices ]; then " +
                    answer_line("listing", listing_) + "; fi\n";
    for (std::size_t i = 0; i < rules_.size(); ++i) {
      const auto& rule = rules_[i];
      std::string service_test =
          rule.service == "*" ? "true" : "[ \"$2\" = " + quoted(rule.service) + " ]";
      networksetup += "if [ \"$1\" = " + quoted(rule.command) + " ] && " + service_test +
                      "; then " + answer_line("rule" + std::to_string(i), rule.answer) + "; fi\n";
    }
    networksetup += "exit 0\n";
    write_script("networksetup", networksetup);

    std::string scutil = preamble("scutil");
    scutil += "if [ \"$1\" = --proxy ]; then " + answer_line("proxy", proxy_) + "; fi\n";
    scutil += "cat > \"$d/stdin.$n\"\n";
    if (refuse_writes_) {
      scutil +=
          "grep '^set ' \"$d/stdin.$n\" | while read -r _; do echo '  Permission denied'; "
          "done\n";
    }
    scutil += answer_line("scutil", scutil_) + "\n";
    write_script("scutil", scutil);
  }

  void write_script(const char* name, const std::string& text) const {
    auto path = dir_.path() / name;
    write_text(path, text);
    ::chmod(path.c_str(), 0755);
  }

  TempDir dir_;
  std::vector<Rule> rules_;
  Answer listing_ = listing({"Wi-Fi"});
  Answer scutil_;
  Answer proxy_{"No proxy configuration available\n", "", 0};
  bool refuse_writes_ = false;
};

}  // namespace norvel::testing
