// ask_rules_cases.h: the ask-rule forms the Claude CLI documents, each with what the real
// CLI decides, for the matcher's unit test and the check against the CLI itself.
//
// "{P}" in a value stands for the project folder, "{H}" for the home folder. The agent may
// ask more often than the CLI, never less: `agent` may be true where `cli` is false.
// `runsInCLI`: the case is tried with the real CLI (only loopback fetches, harmless
// commands); it shows the rule's effect where the CLI does not ask for that call anyway.
#pragma once

#include <string>
#include <string_view>

namespace vantle::claude {

struct AskCase {
  std::string rule, tool;
  std::string key, value;  // the one input member
  bool cli, agent, runsInCLI;

  std::string valueAt(std::string_view project, std::string_view home) const {
    std::string out = value;
    auto put = [&out](std::string_view mark, std::string_view with) {
      for (size_t at; (at = out.find(mark)) != std::string::npos;) out.replace(at, mark.size(), with);
    };
    put("{P}", project);
    put("{H}", home);
    return out;
  }
};

inline const AskCase kAskCases[] = {
    {"Bash(git push:*)", "Bash", "command", "sleep 1 & git push", true, true, false},
    {"Bash(git push:*)", "Bash", "command", "echo $(git push)", true, true, false},
    {"Bash(git push:*)", "Bash", "command", "echo `git push`", true, true, false},
    {"Bash(git push:*)", "Bash", "command", "FOO=1 git push", true, true, false},
    {"Bash(git push:*)", "Bash", "command", "A=1 B=2 git push origin", true, true, false},
    {"Bash(git push:*)", "Bash", "command", "(cd x; git push)", true, true, false},
    {"Bash(git push:*)", "Bash", "command", "git status | cat", false, false, false},
    {"Bash(git push:*)", "Bash", "command", "echo git push", false, false, false},
    // The same forms on a command the CLI runs unasked.
    {"Bash(ls:*)", "Bash", "command", "echo a & ls", true, true, true},
    {"Bash(ls:*)", "Bash", "command", "echo $(ls)", true, true, true},
    {"Bash(ls:*)", "Bash", "command", "echo `ls`", true, true, true},
    {"Bash(ls:*)", "Bash", "command", "FOO=1 ls", true, true, true},
    {"Bash(ls:*)", "Bash", "command", "pwd; ls -a", true, true, true},
    {"Bash(ls:*)", "Bash", "command", "echo ls", false, false, true},
    {"Bash(npm run *)", "Bash", "command", "npm run", true, true, false},
    {"Bash(npm run *)", "Bash", "command", "npm run build", true, true, false},
    {"WebFetch(domain:localhost)", "WebFetch", "url", "http://localhost:9/a", true, true, true},
    {"WebFetch(domain:example.com)", "WebFetch", "url", "https://example.com/a", true, true, false},
    {"WebFetch(domain:example.com)", "WebFetch", "url", "https://docs.example.com/a", false, true, false},
    {"WebFetch(domain:example.com)", "WebFetch", "url", "https://EXAMPLE.com:8443/a", true, true, false},
    {"WebFetch(domain:example.com)", "WebFetch", "url", "https://example.org/a", false, false, false},
    {"Edit(src/**)", "Edit", "file_path", "{P}/src/a/b.c", true, true, false},
    {"Edit(src/**)", "Write", "file_path", "{P}/src/new.c", true, true, false},
    {"Edit(src/**)", "Write", "file_path", "{P}/lib/a.c", false, false, false},
    {"Edit(src/**)", "Edit", "file_path", "src/rel.c", true, true, false},
    {"Read(src/**)", "Read", "file_path", "{P}/src/a/b.c", true, true, true},
    {"Read(src/**)", "Read", "file_path", "{P}/lib/a.c", false, false, true},
    {"Read(./.env)", "Read", "file_path", "{P}/.env", true, true, true},
    {"Read(./.env)", "Read", "file_path", "{P}/sub/.env", true, true, true},
    {"Read(.env)", "Read", "file_path", "{P}/sub/.env", true, true, true},
    {"Read(/secrets/**)", "Read", "file_path", "{P}/secrets/k", true, true, true},
    {"Read(//etc/hostname)", "Read", "file_path", "/etc/hostname", true, true, false},
    {"Read(~/.ssh/**)", "Read", "file_path", "{H}/.ssh/id", true, true, true},
    {"Read(~/.ssh/**)", "Read", "file_path", "{P}/.ssh/id", false, false, true},
    {"Read(docs/)", "Grep", "path", "{P}/docs/x.md", true, true, false},
};

}  // namespace vantle::claude
