/*
 * Writes completion scripts for bash, zsh and fish from the command tree, and defines and runs the
 * subcommand that prints them. The bash and fish generators visit the commands through EachCommand
 * and fill tables that a fixed driver script searches by command path, while the zsh generator
 * writes one function for each command. RunCompletion adds the service names to a copy of the tree
 * for the scripts; the manual pages and option tables get the plain tree. Text from the tree has
 * to pass through the quoting helper of its shell, or a quote in a description would break the
 * script.
 */
#include "cli/completion.h"

#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <functional>
#include <iostream>
#include <string_view>

#include <orbisto/services.h>

#include "cli/commands.h"
#include "cli/manpage.h"
#include "cli/output.h"

namespace orbisto::cli {

namespace {

void EachCommand(const TCommandInfo& pCommand,
                 const std::function<void(const TCommandInfo&)>& pVisit) {
  // The parent is visited before its subcommands, so entries come out in the order of the tree.
  pVisit(pCommand);
  for (const TCommandInfo& sub : pCommand.Subcommands) {
    EachCommand(sub, pVisit);
  }
}

std::string Joined(const std::vector<std::string>& pWords, std::string_view pSeparator = " ") {
  std::string text;
  for (const std::string& word : pWords) {
    // The separator goes in only once there is text, so an empty list gives an empty string.
    text += (text.empty() ? "" : std::string(pSeparator)) + word;
  }
  return text;
}

// Inside single quotes of sh, bash and zsh: a quote ends the string, so it is closed, escaped
// and reopened.
std::string ShellQuoted(std::string_view pText) {
  std::string quoted = "'";
  for (const char c : pText) {
    // For example, it's becomes 'it'\''s'.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// A value the shell should complete as a file name: free text, not a number or a set.
bool TakesFile(const TOptionInfo& pOption) {
  return pOption.Choices.empty() && pOption.Value == "TEXT";
}

std::vector<std::string> SubcommandNames(const TCommandInfo& pCommand) {
  std::vector<std::string> names;
  for (const TCommandInfo& sub : pCommand.Subcommands) {
    names.push_back(sub.Path.back());
  }
  return names;
}

// ---- bash -------------------------------------------------------------------------------

constexpr std::string_view kBashDriver = R"bash(_orbisto() {
  local cur="${COMP_WORDS[COMP_CWORD]}" option='' path='orbisto' subs opts valued
  local i word skip=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    word="${COMP_WORDS[i]}"
    if ((skip)); then
      [[ "$word" == '=' ]] || skip=0
      continue
    fi
    _orbisto_words "$path"
    if [[ "$word" == -* && " $valued " == *" $word "* ]]; then
      skip=1
    elif [[ "$word" != -* && " $subs " == *" $word "* ]]; then
      path="$path $word"
    fi
  done
  _orbisto_words "$path"
  # --option=value arrives as three words: the option, "=" and the value.
  if [[ "$cur" == '=' ]]; then
    option="${COMP_WORDS[COMP_CWORD - 1]}"
    cur=''
  elif ((COMP_CWORD > 1)) && [[ "${COMP_WORDS[COMP_CWORD - 1]}" == '=' ]]; then
    option="${COMP_WORDS[COMP_CWORD - 2]}"
  elif ((skip)); then
    option="${COMP_WORDS[COMP_CWORD - 1]}"
  fi
  if [[ -n "$option" ]]; then
    # No choices: "-o default" offers file names.
    mapfile -t COMPREPLY < <(compgen -W "$(_orbisto_choices "$path" "$option")" -- "$cur")
  elif [[ "$cur" == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$opts" -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -W "$subs $(_orbisto_choices "$path" '')" -- "$cur")
  fi
}
complete -o default -F _orbisto orbisto
)bash";

}  // namespace

// Builds two shell functions in one walk: _orbisto_words gives the words known at a command path,
// and _orbisto_choices gives the values of one option there. The driver calls both by these names,
// so renaming one means changing kBashDriver too.
std::string BashCompletion(const TCommandInfo& pRoot) {
  std::string words =
      "# bash completion for orbisto, written by \"orbisto completion bash\" from the command's "
      "own options.\n\n"
      "# The subcommands, the options and the options that take a value at a command path.\n"
      "_orbisto_words() {\n  case \"$1\" in\n";
  std::string choices = "_orbisto_choices() {\n  case \"$1|$2\" in\n";
  EachCommand(pRoot, [&](const TCommandInfo& pCommand) {
    std::vector<std::string> options;
    std::vector<std::string> valued;
    for (const TOptionInfo& option : pCommand.Options) {
      options.insert(options.end(), option.Names.begin(), option.Names.end());
      // The driver skips the word after one of these options. Otherwise a value that happens to
      // equal a subcommand's name would be taken for the subcommand.
      if (!option.Value.empty() && !option.Names.empty()) {
        valued.insert(valued.end(), option.Names.begin(), option.Names.end());
      }
      // Without an entry _orbisto_choices prints nothing, and bash falls back to file names
      // through "-o default".
      if (option.Choices.empty()) {
        continue;
      }
      std::vector<std::string> cases;
      // Each spelling gets its own pattern, as in 'orbisto|-p' | 'orbisto|--provider', because the
      // driver looks up the word just as it was typed.
      for (const std::string& name : option.Names) {
        cases.push_back(ShellQuoted(pCommand.Name() + "|" + name));
      }
      // A positional has no name, so its key ends at the bar, which matches the driver's call with
      // an empty option.
      if (option.Names.empty()) {
        cases.push_back(ShellQuoted(pCommand.Name() + "|"));
      }
      choices +=
          "    " + Joined(cases, " | ") + ") echo " + ShellQuoted(Joined(option.Choices)) + " ;;\n";
    }
    // The generated function sets subs, opts and valued without declaring them: they are locals of
    // _orbisto, and bash lets a called function assign its caller's locals.
    words += "    " + ShellQuoted(pCommand.Name()) +
             ")\n      subs=" + ShellQuoted(Joined(SubcommandNames(pCommand))) +
             "\n      opts=" + ShellQuoted(Joined(options)) +
             "\n      valued=" + ShellQuoted(Joined(valued)) + "\n      ;;\n";
  });
  // An unknown path has to clear all three, or the words of the path looked up before would still
  // be offered.
  words += "    *) subs='' opts='' valued='' ;;\n  esac\n}\n\n";
  choices += "  esac\n}\n\n";
  return words + choices + std::string(kBashDriver);
}

// ---- zsh --------------------------------------------------------------------------------

namespace {

// Text inside an _arguments description ("[...]") or a _describe item, single-quoted.
std::string ZshText(std::string_view pText) {
  std::string text;
  for (const char c : pText) {
    // Colons separate the parts of a spec and brackets enclose the description, so inside a text
    // they need a backslash: "a: b" becomes "a\: b".
    if (c == '[' || c == ']' || c == '\\' || c == ':') {
      text += '\\';
    }
    text += c;
  }
  return text;
}

std::string ZshFunction(const TCommandInfo& pCommand) {
  // The page name with underscores serves as the function name: "orbisto-db-update" becomes
  // _orbisto_db_update. AddZshFunction defines and calls the functions by this one rule.
  return "_" + [&] {
    std::string name = pCommand.PageName();
    for (char& c : name) {
      c = c == '-' ? '_' : c;
    }
    return name;
  }();
}

std::string ZshAction(const TOptionInfo& pOption) {
  if (!pOption.Choices.empty()) {
    return "(" + Joined(pOption.Choices) + ")";
  }
  // An action of one space tells _arguments that a value is expected but that there is nothing to
  // offer for it.
  return TakesFile(pOption) ? "_files" : " ";
}

// Text that goes inside a single-quoted word.
std::string InsideQuotes(std::string_view pText) {
  const std::string quoted = ShellQuoted(pText);
  // ShellQuoted always adds the two outer quotes, so the length is at least 2 and the subtraction
  // cannot wrap round.
  return quoted.substr(1, quoted.size() - 2);
}

// Needs an option with at least one name, because it calls front() on the list; AddZshFunction
// sends positionals another way.
std::string ZshOptionSpec(const TOptionInfo& pOption) {
  std::string spec;
  const std::string description = "[" + ZshText(Summary(pOption.Description)) + "]";
  const std::string value =
      pOption.Value.empty() ? "" : ":" + ZshText(pOption.Value) + ":" + ZshAction(pOption);
  if (pOption.Names.size() > 1) {
    // For -p and --provider this gives '(-p --provider)'{-p,--provider}'[...]'. The quotes close
    // around the braces so that zsh expands them into two specs, and the list in parentheses stops
    // one spelling being offered after the other.
    spec = "(" + Joined(pOption.Names) + ")'{" + Joined(pOption.Names, ",") + "}'";
  } else {
    spec = pOption.Names.front();
  }
  return "'" + spec + InsideQuotes(description + value) + "'";
}

void AddZshFunction(const TCommandInfo& pCommand, std::string& pScript) {
  // Subcommands are written first, so each command's function follows the ones it calls.
  for (const TCommandInfo& sub : pCommand.Subcommands) {
    AddZshFunction(sub, pScript);
  }
  std::string function = ZshFunction(pCommand) + "() {\n";
  std::vector<std::string> specs;
  int position = 0;
  for (const TOptionInfo& option : pCommand.Options) {
    if (!option.Names.empty()) {
      specs.push_back(ZshOptionSpec(option));
      continue;
    }
    // Single positionals are numbered from 1 in their order. A repeating one is written as "*",
    // for all the remaining words, and does not use up a number.
    const std::string where = option.Repeats ? "*" : std::to_string(++position);
    specs.push_back(
        ShellQuoted(where + ":" + ZshText(option.Positional) + ":" + ZshAction(option)));
  }
  // Without subcommands there is no state to handle, so a single _arguments call is the whole
  // function.
  if (pCommand.Subcommands.empty()) {
    function += "  _arguments -s -S";
    for (const std::string& spec : specs) {
      function += " \\\n    " + spec;
    }
    pScript += function + "\n}\n\n";
    return;
  }
  // With -C, _arguments changes curcontext, and it reports through state, line and opt_args;
  // making them local keeps the changes out of the calling completion.
  function +=
      "  local curcontext=\"$curcontext\" state line\n  typeset -A opt_args\n"
      "  _arguments -C -s -S";
  for (const std::string& spec : specs) {
    function += " \\\n    " + spec;
  }
  // The first word sets the state "command" and later words set "argument". The double colon
  // narrows the words to those that remain, so the subcommand's function sees its own command
  // line. The return ends the function when _arguments has already offered matches itself.
  function += " \\\n    '1: :->command' \\\n    '*:: :->argument' && return\n";
  function += "  case $state in\n    command)\n      local -a commands=(\n";
  for (const TCommandInfo& sub : pCommand.Subcommands) {
    // _describe splits each item at the first plain colon, so only the one between name and
    // summary is left unescaped.
    function += "        " +
                ShellQuoted(ZshText(sub.Path.back()) + ":" + ZshText(Summary(sub.Description))) +
                "\n";
  }
  function += "      )\n      _describe -t commands " +
              ShellQuoted(pCommand.Name() + " subcommand") +
              " commands\n      ;;\n    argument)\n      case $line[1] in\n";
  for (const TCommandInfo& sub : pCommand.Subcommands) {
    function += "        " + ShellQuoted(sub.Path.back()) + ") " + ZshFunction(sub) + " ;;\n";
  }
  function += "      esac\n      ;;\n  esac\n}\n\n";
  pScript += function;
}

}  // namespace

std::string ZshCompletion(const TCommandInfo& pRoot) {
  std::string script =
      "#compdef orbisto\n# zsh completion for orbisto, written by \"orbisto completion zsh\" "
      "from the command's own options.\n\n";
  AddZshFunction(pRoot, script);
  // Autoloaded from fpath the file is the completion function's body; sourced, it registers
  // the function itself.
  script += "if [[ \"${funcstack[1]}\" == _orbisto ]]; then\n  " + ZshFunction(pRoot) +
            " \"$@\"\nelse\n  compdef " + ZshFunction(pRoot) + " orbisto\nfi\n";
  return script;
}

// ---- fish -------------------------------------------------------------------------------

namespace {

// Inside fish's single quotes a backslash escapes a quote or another backslash, so the form that
// ShellQuoted uses for the other shells does not fit here.
std::string FishQuoted(std::string_view pText) {
  std::string quoted = "'";
  for (const char c : pText) {
    if (c == '\'' || c == '\\') {
      quoted += '\\';
    }
    quoted += c;
  }
  return quoted + "'";
}

constexpr std::string_view kFishDriver =
    R"fish(# The command path the words before the cursor name ("orbisto db update").
function __orbisto_path
    set -l path orbisto
    for word in (commandline -opc)[2..-1]
        if contains -- "$path $word" $__orbisto_paths
            set path "$path $word"
        end
    end
    echo $path
end

function __orbisto_at
    test (__orbisto_path) = "$argv[1]"
end

complete -c orbisto -f
)fish";

}  // namespace

std::string FishCompletion(const TCommandInfo& pRoot) {
  std::string script =
      "# fish completion for orbisto, written by \"orbisto completion fish\" from the command's "
      "own options.\n\nset -g __orbisto_paths";
  // The complete commands are collected apart because script still ends in the open "set -g
  // __orbisto_paths" line, to which each visited command adds its path.
  std::string lines;
  EachCommand(pRoot, [&](const TCommandInfo& pCommand) {
    // The root is left out because __orbisto_path already starts from it.
    if (pCommand.Path.size() > 1) {
      script += " " + FishQuoted(pCommand.Name());
    }
    // The path is quoted twice: fish takes the condition as one word and later runs it as a
    // command, where a path with spaces such as 'orbisto db' must again be one argument.
    const std::string at = "complete -c orbisto -n " +
                           FishQuoted("__orbisto_at " + ShellQuoted(pCommand.Name())) + " ";
    for (const TCommandInfo& sub : pCommand.Subcommands) {
      lines += at + "-a " + FishQuoted(sub.Path.back()) + " -d " +
               FishQuoted(Summary(sub.Description)) + "\n";
    }
    for (const TOptionInfo& option : pCommand.Options) {
      std::string line = at;
      for (const std::string& name : option.Names) {
        // A name of two characters is a short option: "-p" becomes "-s p" and "--provider" becomes
        // "-l provider".
        line += name.size() == 2 ? "-s " + name.substr(1) + " " : "-l " + name.substr(2) + " ";
      }
      if (!option.Choices.empty()) {
        // With -x the option requires a value and offers no files. A positional has no option to
        // attach that to, so it gets the choices alone.
        line += (option.Names.empty() ? "" : "-x ") + std::string("-a ") +
                FishQuoted(Joined(option.Choices)) + " ";
      } else if (TakesFile(option)) {
        // The driver turns file names off for the whole command with "complete -c orbisto -f", so
        // -F has to bring them back where a file fits.
        line += option.Names.empty() ? "-F " : "-r -F ";
      } else if (!option.Value.empty()) {
        line += option.Names.empty() ? "" : "-x ";
      }
      if (option.Names.empty() && option.Choices.empty() && !TakesFile(option)) {
        continue;  // a positional with nothing to offer
      }
      lines += line + "-d " + FishQuoted(Summary(option.Description)) + "\n";
    }
  });
  return script + "\n\n" + std::string(kFishDriver) + lines;
}

// ---- the subcommand ---------------------------------------------------------------------

namespace {

// An option that names services (-p, a service or a chain) offers each service's name, as
// the table of services lists them, for the first (or only) one.
void OfferServiceNames(TCommandInfo& pCommand) {
  for (TOptionInfo& option : pCommand.Options) {
    // Choices set by the parser are kept. Options are recognised by the long name "--provider", so
    // renaming that option would quietly end these suggestions.
    if (option.Choices.empty() &&
        std::find(option.Names.begin(), option.Names.end(), "--provider") != option.Names.end()) {
      for (const TOrbistoService& service : OrbistoServices()) {
        std::string name(service.Name);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        option.Choices.push_back(name);
      }
    }
  }
  for (TCommandInfo& sub : pCommand.Subcommands) {
    OfferServiceNames(sub);
  }
}

}  // namespace

// CLI11 keeps references to the fields of pOptions and writes to them during parsing, so the
// caller must keep the object alive until then.
CLI::App* AddCompletion(CLI::App& pApp, TCompletionOptions& pOptions) {
  CLI::App* command = pApp.add_subcommand(
      "completion",
      "Print the shell completion script for bash, zsh or fish (e.g. source <(orbisto "
      "completion bash))");
  // The shell is not marked as required, because the hidden options below work without it;
  // RunCompletion asks for it when it is needed.
  command->add_option("shell", pOptions.Shell, "bash, zsh or fish")
      ->check(CLI::IsMember({"bash", "zsh", "fish"}));
  // The build's own: the manual pages and completion files to install.
  command->add_option("--generate", pOptions.Generate)->group("");
  command->add_option("--docs", pOptions.Docs)->group("");
  command->add_option("--refresh-options", pOptions.RefreshOptions)->group("");
  command->footer(
      "Exit codes:\n  0    written\n  1    the files could not be written\n"
      "  2    usage error\n  74   the output could not be written\n");
  return command;
}

int RunCompletion(const CLI::App& pRoot, const TCompletionOptions& pOptions) {
  const TCommandInfo tree = DescribeCommand(pRoot);
  // The modes are tried in a fixed order: refreshing the option tables, then generating files,
  // then printing one script. The first one given wins, and the others are ignored.
  if (!pOptions.RefreshOptions.empty()) {
    RefreshOptionTables(pOptions.RefreshOptions, tree);
    return kExitOK;
  }
  // The names go into a copy so that the manual pages, written from tree below, do not list every
  // service as a choice.
  TCommandInfo offered = tree;
  OfferServiceNames(offered);
  if (!pOptions.Generate.empty()) {
    WriteInstalledFiles(pOptions.Generate, pOptions.Docs, tree,
                        {{"bash/orbisto", BashCompletion(offered)},
                         {"zsh/_orbisto", ZshCompletion(offered)},
                         {"fish/orbisto.fish", FishCompletion(offered)}});
    return kExitOK;
  }
  // An empty shell is refused here as a usage error; otherwise it would reach the last branch
  // below and print the fish script.
  if (pOptions.Shell.empty()) {
    throw EUsageError("name a shell: bash, zsh or fish");
  }
  // The last branch needs no test for "fish", because the IsMember check lets only the three names
  // through.
  const std::string script = pOptions.Shell == "bash"  ? BashCompletion(offered)
                             : pOptions.Shell == "zsh" ? ZshCompletion(offered)
                                                       : FishCompletion(offered);
  TOutput output(STDOUT_FILENO);
  output.Buffer() += script;
  output.Flush();
  return kExitOK;
}

}  // namespace orbisto::cli
