/*
 * Builds roff manual pages from a tree of command definitions and Markdown prose, and keeps the
 * option tables inside a Markdown document in step with the same tree. Prose is read into a
 * TManualText, keyed by full command name; the page builders then join a header, that prose as
 * roff, and option lists taken from the definitions. Text passes through Escaped before font marks
 * and requests are added around it, because escaping finished roff would break those marks. Tables
 * go the other way, from definitions to Markdown between two marker lines, and the roff conversion
 * skips them. Output files are written to a temporary name and renamed, and failures surface as
 * std::runtime_error.
 */
#include "cli/manpage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <orbisto/version.h>

namespace orbisto::cli {

namespace {

// The command's full name follows the trailing space and runs up to " -->". RoffFromMarkdown uses
// both markers to skip a table, WithOptionTables to replace one, so a change here must also be
// made in the documents.
constexpr std::string_view kTableStart = "<!-- options: ";
constexpr std::string_view kTableEnd = "<!-- end of options -->";

// A final newline yields no extra empty line, while blank lines in between are kept as empty
// strings: "a\n\nb\n" gives "a", "", "b". Callers that join the lines again add a newline to each,
// so text without a final newline gains one.
std::vector<std::string> Lines(const std::string& pText) {
  std::vector<std::string> lines;
  std::istringstream stream(pText);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

// substr clamps to the text's length, so a text shorter than pStart, even an empty one, simply
// compares unequal.
bool StartsWith(std::string_view pText, std::string_view pStart) {
  return pText.substr(0, pStart.size()) == pStart;
}

// The result is a view into pLine, so the string must outlive it. Only spaces are trimmed; a line
// of nothing but spaces gives an empty view.
std::string_view LeftTrimmed(const std::string& pLine) {
  const std::size_t start = pLine.find_first_not_of(' ');
  return start == std::string::npos ? std::string_view() : std::string_view(pLine).substr(start);
}

// A file that can't be opened gives an empty string, the same as an empty file. ReadManualText
// relies on this for optional documents, while RefreshOptionTables treats it as an error.
std::string ReadText(const std::string& pPath) {
  std::ifstream file(pPath, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// ---- roff text --------------------------------------------------------------------------

// Plain text for roff: backslashes and minus signs escaped (a bare "-" may come out as a
// hyphen that a pasted option would not match), everything past ASCII as a \[uXXXX] glyph, so
// the page reads the same in any locale.
std::string Escaped(std::string_view pText) {
  std::string text;
  for (std::size_t i = 0; i < pText.size(); ++i) {
    const auto c = static_cast<unsigned char>(pText[i]);
    if (c == '\\') {
      text += "\\e";
    } else if (c == '-') {
      text += "\\-";
    } else if (c < 0x80) {
      text += static_cast<char>(c);
      // A long path, URL or list may break after a slash (not within "//") or a comma ("\:" is an
      // empty break point), since words are never hyphenated.
      const bool slashes = c == '/' && ((i > 0 && pText[i - 1] == '/') ||
                                        (i + 1 < pText.size() && pText[i + 1] == '/'));
      // "docs/cli" becomes "docs/\:cli". A comma or slash before a space needs no break point,
      // since the space already allows a break, and one at the end of the text has nothing to
      // separate.
      if ((c == '/' || c == ',') && !slashes && i + 1 < pText.size() && pText[i + 1] != ' ') {
        text += "\\:";
      }
    } else {
      // The lead byte gives the sequence length, and the mask keeps its payload bits: 0x1F for two
      // bytes, 0x0F for three, 0x07 for four. The bytes C3 A9 give 3, then (3 << 6) | 0x29 = 0xE9,
      // written as \[u00E9]. A stray continuation byte becomes the replacement character U+FFFD,
      // and a sequence cut off by the end of the text stops there instead of reading past it.
      const int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      std::uint32_t point = length == 1 ? 0xFFFD : c & (0x3Fu >> (length - 1));
      for (int k = 1; k < length && i + 1 < pText.size(); ++k) {
        point = (point << 6) | (static_cast<unsigned char>(pText[++i]) & 0x3Fu);
      }
      // The largest value four bytes can give here has six hex digits, so the longest result is
      // ten characters and a terminator.
      char code[16];
      std::snprintf(code, sizeof code, "\\[u%04X]", point);
      text += code;
    }
  }
  return text;
}

// Markdown's inline marks: `code` and **strong** as bold, *emphasis* as italic, a link as its
// text (and the address, when it is one a reader can type).
std::string Inline(std::string_view pText) {
  std::string roff;
  std::size_t i = 0;
  while (i < pText.size()) {
    const char c = pText[i];
    // Code is tested before the other marks, so asterisks and brackets between backticks stay
    // literal. A mark without its closing partner falls through to the end of the loop and is
    // printed as an ordinary character.
    if (c == '`') {
      const std::size_t end = pText.find('`', i + 1);
      if (end != std::string_view::npos) {
        roff += "\\fB" + Escaped(pText.substr(i + 1, end - i - 1)) + "\\fR";
        i = end + 1;
        continue;
      }
    }
    if (pText.substr(i, 2) == "**") {
      const std::size_t end = pText.find("**", i + 2);
      if (end != std::string_view::npos) {
        roff += "\\fB" + Inline(pText.substr(i + 2, end - i - 2)) + "\\fR";
        i = end + 2;
        continue;
      }
    }
    // The link's text goes through Inline again, so it may hold marks of its own. A target that
    // doesn't begin with "http" is dropped: "[settings](settings.md)" prints just "settings".
    if (c == '[') {
      const std::size_t close = pText.find("](", i);
      const std::size_t end = close == std::string_view::npos ? close : pText.find(')', close);
      if (end != std::string_view::npos) {
        const std::string_view target = pText.substr(close + 2, end - close - 2);
        roff += Inline(pText.substr(i + 1, close - i - 1));
        if (StartsWith(target, "http")) {
          roff += " <" + Escaped(target) + ">";
        }
        i = end + 1;
        continue;
      }
    }
    if (c == '<' && pText.substr(i, 5) == "<http") {
      const std::size_t end = pText.find('>', i);
      if (end != std::string_view::npos) {
        roff += "<" + Escaped(pText.substr(i + 1, end - i - 1)) + ">";
        i = end + 1;
        continue;
      }
    }
    roff += Escaped(pText.substr(i, 1));
    ++i;
  }
  return roff;
}

// A text line that roff would read as a request keeps its first character.
std::string TextLine(const std::string& pRoff) {
  if (!pRoff.empty() && (pRoff.front() == '.' || pRoff.front() == '\'')) {
    return "\\&" + pRoff + "\n";
  }
  return pRoff + "\n";
}

std::vector<std::string> TableCells(std::string_view pRow) {
  std::vector<std::string> cells;
  std::string cell;
  bool code = false;
  for (std::size_t i = 0; i < pRow.size(); ++i) {
    const char c = pRow[i];
    // Tested before the code state, so "\|" stands for a plain bar inside backticks too. This
    // undoes the escaping that OptionTable applies.
    if (c == '\\' && i + 1 < pRow.size() && pRow[i + 1] == '|') {
      cell += '|';
      ++i;
    } else if (c == '|' && !code) {
      cells.push_back(cell);
      cell.clear();
    } else {
      code = c == '`' ? !code : code;
      cell += c;
    }
  }
  cells.push_back(cell);
  // The row's outer bars leave an empty cell at each end.
  if (!cells.empty() && cells.front().find_first_not_of(' ') == std::string::npos) {
    cells.erase(cells.begin());
  }
  // Just one blank cell goes from each end, so an empty last column survives: "| a | b | |" still
  // gives three cells, the third empty.
  if (!cells.empty() && cells.back().find_first_not_of(' ') == std::string::npos) {
    cells.pop_back();
  }
  for (std::string& each : cells) {
    const std::size_t first = each.find_first_not_of(' ');
    each = first == std::string::npos ? ""
                                      : each.substr(first, each.find_last_not_of(' ') + 1 - first);
  }
  return cells;
}

// A table becomes a list: the first cell the tag, the second the text, the others named by
// their header ("default: 8").
std::string Table(const std::vector<std::string>& pRows) {
  // The first row is the header and the second the dashes, so data starts at index 2; pRows must
  // not be empty. With the header "name | meaning | default", the row "jobs | threads | 8" becomes
  // the tag "jobs" with the text "threads; default: 8". Empty cells past the second are left out
  // together with their header name.
  const std::vector<std::string> header = TableCells(pRows.front());
  std::string roff;
  for (std::size_t r = 2; r < pRows.size(); ++r) {
    const std::vector<std::string> cells = TableCells(pRows[r]);
    if (cells.empty()) {
      continue;
    }
    roff += ".TP\n" + TextLine(Inline(cells[0]));
    std::string text = cells.size() > 1 ? Inline(cells[1]) : "";
    for (std::size_t c = 2; c < cells.size(); ++c) {
      if (!cells[c].empty()) {
        const std::string name = c < header.size() ? header[c] : "";
        text += (text.empty() ? "" : "; ") + Escaped(name) + (name.empty() ? "" : ": ") +
                Inline(cells[c]);
      }
    }
    roff += TextLine(text);
  }
  return roff;
}

}  // namespace

std::string RoffFromMarkdown(const std::string& pMarkdown) {
  const std::vector<std::string> lines = Lines(pMarkdown);
  std::string roff;
  bool paragraph = false;  // a paragraph's text is running
  bool item = false;       // inside a list item
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::size_t indent = line.find_first_not_of(' ');
    const std::string_view text =
        indent == std::string::npos ? std::string_view() : std::string_view(line).substr(indent);
    if (text.empty()) {
      paragraph = false;
      continue;
    }
    if (StartsWith(text, kTableStart)) {  // the generated tables: the pages list options themselves
      // Stops on the end marker, or on the last line if there is none, and the outer loop's
      // increment then moves past it.
      while (i + 1 < lines.size() && !StartsWith(lines[i], kTableEnd)) {
        ++i;
      }
      paragraph = false;
      continue;
    }
    // Only this one line is dropped. The paragraph flag is left as it was, so text on the next
    // line carries on the same paragraph.
    if (StartsWith(text, "<!--") || StartsWith(text, "![")) {
      continue;
    }
    if (StartsWith(text, "```")) {
      // .IP keeps the block at the list item's indentation, where .PP would return it to the
      // page's margin.
      roff += item ? ".IP\n" : ".PP\n";
      roff += ".RS 4\n.nf\n";
      // A fence that isn't closed takes the rest of the document as code.
      for (++i; i < lines.size() && !StartsWith(LeftTrimmed(lines[i]), "```"); ++i) {
        // As many characters are cut as the opening fence was indented, so a block inside a list
        // item loses the item's indentation but keeps its own. The min matters for blank or short
        // lines, where substr would throw on a start past the end. Escaped is used rather than
        // Inline because Markdown marks in code are literal.
        roff += TextLine(Escaped(lines[i].substr(std::min(lines[i].size(), indent))));
      }
      roff += ".fi\n.RE\n";
      paragraph = false;
      continue;
    }
    if (StartsWith(text, "#")) {
      const std::size_t start = text.find_first_not_of('#');
      // Headings of any level become .SS, since the .SH sections belong to the page builders.
      roff += ".SS \"" + Inline(text.substr(text.find_first_not_of(' ', start))) + "\"\n";
      paragraph = false;
      item = false;
      continue;
    }
    if (StartsWith(text, "|")) {
      std::vector<std::string> rows;
      for (; i < lines.size() && StartsWith(lines[i], "|"); ++i) {
        rows.push_back(lines[i]);
      }
      --i;
      if (rows.size() > 2) {
        roff += Table(rows);
      }
      paragraph = false;
      item = false;
      continue;
    }
    // Both flags are set, so the lines that follow directly run on as the item's text without a
    // new request.
    if (StartsWith(text, "- ") && indent == 0) {
      roff += ".IP \\(bu 2\n" + TextLine(Inline(text.substr(2)));
      paragraph = true;
      item = true;
      continue;
    }
    if (!paragraph) {
      // After a blank line, indented text still belongs to the list item and gets an .IP without a
      // tag; unindented text ends the item. Thus "- one", a blank line and "  more" put "more"
      // under the bullet, while "more" at the margin starts a .PP.
      roff += item && indent > 0 ? ".IP\n" : ".PP\n";
      item = item && indent > 0;
      paragraph = true;
    }
    roff += TextLine(Inline(text));
  }
  return roff;
}

namespace {

// ---- pages ------------------------------------------------------------------------------

// What an option takes: its type, or its set of values ("table|json").
std::string ValueText(const TOptionInfo& pOption) {
  // Choices win over the type name when both are set. Callers check Value first, so an option with
  // an empty Value shows neither.
  if (pOption.Choices.empty()) {
    return pOption.Value;
  }
  std::string set;
  for (const std::string& choice : pOption.Choices) {
    set += (set.empty() ? "" : "|") + choice;
  }
  return set;
}

std::string OptionTag(const TOptionInfo& pOption) {
  std::string tag;
  // An option without names is positional: it shows its placeholder in italics, and its Value
  // isn't looked at.
  if (pOption.Names.empty()) {
    return "\\fI" + Escaped(pOption.Positional) + "\\fR" + (pOption.Repeats ? " ..." : "");
  }
  for (const std::string& name : pOption.Names) {
    tag += (tag.empty() ? "" : ", ") + ("\\fB" + Escaped(name) + "\\fR");
  }
  // The value follows the last name only. The names -f and --format with the choices table and
  // json read as "-f, --format table|json".
  if (!pOption.Value.empty()) {
    const std::string value = ValueText(pOption);
    tag += " \\fI" + Escaped(value) + "\\fR" + (pOption.Repeats ? " ..." : "");
  }
  return tag;
}

std::string OptionList(const TCommandInfo& pCommand, bool pWithHelp = true) {
  std::string roff;
  for (const TOptionInfo& option : pCommand.Options) {
    // Recognised by its last name, so "-h, --help" is left out when the long form comes last.
    if (!pWithHelp && !option.Names.empty() && option.Names.back() == "--help") {
      continue;
    }
    // .TP takes the next line as the tag and what follows as its text. The tag starts with a font
    // escape, so it can't be mistaken for a request and needs no TextLine.
    roff += ".TP\n" + OptionTag(option) + "\n";
    std::string text = Escaped(option.Description);
    if (!option.Default.empty()) {
      text += " (default: " + Escaped(option.Default) + ")";
    }
    if (option.Required) {
      text += " Required.";
    }
    roff += TextLine(text);
  }
  return roff;
}

// Named options collapse into a single [OPTIONS], while positionals appear in the order they are
// defined. An optional, repeatable FILE reads "[FILE...]", and COMMAND is bracketed unless a
// subcommand is required.
std::string Synopsis(const TCommandInfo& pCommand) {
  std::string roff = ".B " + Escaped(pCommand.Name()) + "\n";
  std::string rest;
  bool options = false;
  for (const TOptionInfo& option : pCommand.Options) {
    if (!option.Names.empty()) {
      options = true;
      continue;
    }
    std::string word = "\\fI" + Escaped(option.Positional) + "\\fR" + (option.Repeats ? "..." : "");
    rest += " " + (option.Required ? word : "[" + word + "]");
  }
  if (!pCommand.Subcommands.empty()) {
    rest += pCommand.NeedsSubcommand ? " \\fICOMMAND\\fR" : " [\\fICOMMAND\\fR]";
  }
  return roff + TextLine((options ? "[\\fIOPTIONS\\fR]" : "") + rest);
}

// "Exit codes:\n  0    done\n  1    ...\n" as a list; a line indented further goes on.
std::string ExitStatus(const std::string& pFooter) {
  std::string roff;
  for (const std::string& line : Lines(pFooter)) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos || StartsWith(line, "Exit codes")) {
      continue;
    }
    // The code ends at the first double space. In "  0    done" start is 2 and gap is 3, which
    // gives the tag "0" and, from the next non-space character, the text "done". A line that
    // doesn't fit this shape is added as text to the entry before it.
    const std::size_t gap = line.find("  ", start);
    if (start == 2 && gap != std::string::npos &&
        std::isdigit(static_cast<unsigned char>(line[2]))) {
      roff += ".TP\n" + TextLine("\\fB" + Escaped(line.substr(2, gap - 2)) + "\\fR") +
              TextLine(Escaped(line.substr(line.find_first_not_of(' ', gap))));
    } else {
      roff += TextLine(Escaped(line.substr(start)));
    }
  }
  return roff;
}

std::string Upper(std::string pText) {
  for (char& c : pText) {
    // The cast is needed because std::toupper is undefined for negative char values.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return pText;
}

// The pages' date: SOURCE_DATE_EPOCH's, for a build that makes the same bytes each time;
// else today's.
std::string PageDate() {
  std::time_t when = std::time(nullptr);
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != 0) {
    // A value that doesn't start with a number parses as 0, which dates the page 1970-01-01.
    when = static_cast<std::time_t>(std::strtoll(epoch, nullptr, 10));
  }
  // UTC keeps the date independent of the build machine's time zone: 86400 gives 1970-01-02
  // everywhere.
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
  return date;
}

// Every page begins with this, ending inside SYNOPSIS, so callers go on with a new .SH. The NAME
// line must keep its "name \- summary" form, because whatis and apropos index it. With .nh in
// force, long words break only at the points Escaped puts in.
std::string Header(const TCommandInfo& pCommand) {
  return ".TH " + Upper(Escaped(pCommand.PageName())) + " 1 \"" + PageDate() + "\" \"orbisto " +
         ORBISTO_VERSION +
         "\" \"Orbisto Manual\"\n"
         // Options and file names are never split at a line's end.
         ".nh\n.ad l\n.SH NAME\n" +
         Escaped(pCommand.PageName()) + " \\- " + Escaped(Summary(pCommand.Description)) +
         "\n.SH SYNOPSIS\n" + Synopsis(pCommand);
}

// A subcommand of a subcommand ("db update") within its parent's page.
std::string NestedCommand(const TCommandInfo& pCommand, const TManualText& pText) {
  std::string roff = ".SS \"" + Escaped(pCommand.Name()) + "\"\n" + Synopsis(pCommand) + ".PP\n" +
                     TextLine(Escaped(pCommand.Description));
  // The key is the command's full name, so a docs heading must match it exactly, or the prose is
  // silently left out.
  if (const auto section = pText.Sections.find(pCommand.Name()); section != pText.Sections.end()) {
    roff += RoffFromMarkdown(section->second);
  }
  // The list appears only for two or more options, and OptionList then omits --help.
  if (pCommand.Options.size() > 1) {
    roff += ".PP\nOptions:\n" + OptionList(pCommand, false);
  }
  // Deeper levels also come out as .SS, one after another, so the nesting shows only in the full
  // command names.
  for (const TCommandInfo& sub : pCommand.Subcommands) {
    roff += NestedCommand(sub, pText);
  }
  return roff;
}

std::string SeeAlso(const TCommandInfo& pRoot, const std::string& pExcept) {
  std::string roff = ".SH SEE ALSO\n";
  std::string list;
  auto add = [&](const std::string& pPage) {
    // A page doesn't refer to itself. The names are joined by a comma and a newline, which roff
    // fills into running text.
    if (pPage != pExcept) {
      list += (list.empty() ? "" : ",\n") + ("\\fB" + Escaped(pPage) + "\\fR(1)");
    }
  };
  add(pRoot.PageName());
  for (const TCommandInfo& sub : pRoot.Subcommands) {
    add(sub.PageName());
  }
  return roff + list + "\n";
}

// OPTIONS, COMMANDS and EXIT STATUS appear only when the command has something for them, so no
// heading stands empty. Subcommands of this command get no page of their own; NestedCommand puts
// them here.
std::string SubcommandPage(const TCommandInfo& pRoot, const TCommandInfo& pCommand,
                           const TManualText& pText) {
  std::string roff =
      Header(pCommand) + ".SH DESCRIPTION\n" + TextLine(Escaped(pCommand.Description));
  if (const auto section = pText.Sections.find(pCommand.Name()); section != pText.Sections.end()) {
    roff += RoffFromMarkdown(section->second);
  }
  if (!pCommand.Options.empty()) {
    roff += ".SH OPTIONS\n" + OptionList(pCommand);
  }
  if (!pCommand.Subcommands.empty()) {
    roff += ".SH COMMANDS\n";
    for (const TCommandInfo& sub : pCommand.Subcommands) {
      roff += NestedCommand(sub, pText);
    }
  }
  if (!pCommand.Footer.empty()) {
    roff += ".SH EXIT STATUS\n" + ExitStatus(pCommand.Footer);
  }
  return roff + SeeAlso(pRoot, pCommand.PageName());
}

std::string RootPage(const TCommandInfo& pRoot, const TManualText& pText) {
  std::string roff = Header(pRoot) + ".SH DESCRIPTION\n" + TextLine(Escaped(pRoot.Description)) +
                     RoffFromMarkdown(pText.Intro) + ".SH COMMANDS\n";
  for (const TCommandInfo& sub : pRoot.Subcommands) {
    roff +=
        ".TP\n\\fB" + Escaped(sub.Path.back()) + "\\fR\n" +
        TextLine(Escaped(sub.Description) + ". See \\fB" + Escaped(sub.PageName()) + "\\fR(1).");
  }
  roff += ".SH OPTIONS\n" + OptionList(pRoot);
  if (!pText.Settings.empty()) {
    roff += ".SH ENVIRONMENT\n" + RoffFromMarkdown(pText.Settings);
  }
  roff += ".SH EXIT STATUS\n" +
          (pText.ExitCodes.empty() ? ExitStatus(pRoot.Footer) : RoffFromMarkdown(pText.ExitCodes));
  return roff + SeeAlso(pRoot, pRoot.PageName());
}

// A document without its "# " title line.
std::string Untitled(const std::string& pMarkdown) {
  // The title's newline is kept. If the title is the whole text, find returns npos and the min
  // turns that into the size, giving an empty result instead of an exception.
  return StartsWith(pMarkdown, "# ")
             ? pMarkdown.substr(std::min(pMarkdown.find('\n'), pMarkdown.size()))
             : pMarkdown;
}

// ---- files ------------------------------------------------------------------------------

[[noreturn]] void Fail(const std::string& pWhat, const std::string& pPath) {
  // Reads errno, so it must be called before anything else can change the value the failing call
  // left.
  throw std::runtime_error("cannot write " + pWhat + " \"" + pPath + "\": " + std::strerror(errno));
}

// Makes one level only, so the parent must exist already. A folder that is already there is fine,
// which lets an installation be repeated.
void MakeFolder(const std::string& pPath) {
  if (::mkdir(pPath.c_str(), 0755) != 0 && errno != EEXIST) {
    Fail("the folder", pPath);
  }
}

// A new file beside the target, written whole and synced, then renamed over it: a reader sees
// the old file or the new one, and a link planted at the target is replaced, never followed.
void WriteFileBeside(const std::string& pPath, const std::string& pText) {
  // The temporary file lies in the target's own folder because rename works only within one file
  // system. mkstemp fills in the X's in this string, which later serves as the name for rename and
  // unlink.
  std::string temporary = pPath + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    Fail("the file", pPath);
  }
  std::size_t written = 0;
  // mkstemp creates the file readable by its owner only; installed pages and documents must be
  // readable by others too.
  bool ok = ::fchmod(fd, 0644) == 0;
  while (ok && written < pText.size()) {
    // write may take only part of the text, so the loop goes on from what was written. An
    // interrupted call is retried, and a return of zero counts as failure, so the loop can't spin.
    const ssize_t n = ::write(fd, pText.data() + written, pText.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    ok = n > 0;
    written += ok ? static_cast<std::size_t>(n) : 0;
  }
  ok = ok && ::fsync(fd) == 0;
  // Saved because close and unlink may overwrite errno. When the steps up to here succeeded and
  // rename fails, its own errno is reported instead.
  const int error = errno;
  // close stands first in the condition so that the descriptor is released even after a failed
  // write.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temporary.c_str(), pPath.c_str()) != 0) {
    const int cause = ok ? errno : error;
    ::unlink(temporary.c_str());
    errno = cause;
    Fail("the file", pPath);
  }
}

std::string OptionTable(const TCommandInfo& pCommand) {
  std::string table = "| option | meaning | default |\n|---|---|---|\n";
  // A bare bar would start a new column, even inside backticks in many Markdown renderers, so the
  // choices "table|json" are written "table\|json".
  auto cell = [](const std::string& pText) {
    std::string escaped;
    for (const char c : pText) {
      escaped += c == '|' ? std::string("\\|") : std::string(1, c);
    }
    return escaped;
  };
  for (const TOptionInfo& option : pCommand.Options) {
    std::string names;
    if (option.Names.empty()) {
      names = "`" + option.Positional + (option.Repeats ? "...`" : "`");
    }
    for (std::size_t i = 0; i < option.Names.size(); ++i) {
      const bool last = i + 1 == option.Names.size();
      std::string value;
      if (last && !option.Value.empty()) {
        value = " " + ValueText(option);
      }
      names += (i == 0 ? "`" : ", `") + option.Names[i] + value + "`";
    }
    const std::string defaults = option.Default.empty() ? "" : "`" + option.Default + "`";
    table += "| " + cell(names) + " | " + cell(option.Description) +
             (option.Required ? " (required)" : "") + " | " + cell(defaults) + " |\n";
  }
  return table;
}

// Searches depth first, the command itself before its subcommands, and compares full names. The
// pointer refers into pCommand's tree and is valid only as long as that tree.
const TCommandInfo* FindCommand(const TCommandInfo& pCommand, const std::string& pName) {
  if (pCommand.Name() == pName) {
    return &pCommand;
  }
  for (const TCommandInfo& sub : pCommand.Subcommands) {
    if (const TCommandInfo* found = FindCommand(sub, pName)) {
      return found;
    }
  }
  return nullptr;
}

}  // namespace

TManualText ReadManualText(const std::string& pDocs) {
  TManualText text;
  if (pDocs.empty()) {
    return text;
  }
  const std::string cli = Untitled(ReadText(pDocs + "/cli.md"));
  // Points to the part that receives the current line. std::map doesn't move its elements on
  // insertion, so the pointer stays valid as sections are added.
  std::string* part = &text.Intro;
  for (const std::string& line : Lines(cli)) {
    // "## orbisto lookup" (a section may name its command in code: "## `orbisto lookup`").
    if (StartsWith(line, "## ")) {
      std::string name = line.substr(3);
      std::erase(name, '`');
      // A repeated heading finds the existing entry, so its lines are appended to the earlier
      // ones.
      part = &text.Sections[name];
      continue;
    }
    *part += line + "\n";
  }
  text.Settings = Untitled(ReadText(pDocs + "/settings.md"));
  text.ExitCodes = Untitled(ReadText(pDocs + "/exit-codes.md"));
  return text;
}

std::vector<std::pair<std::string, std::string>> ManualPages(const TCommandInfo& pRoot,
                                                             const TManualText& pText) {
  std::vector<std::pair<std::string, std::string>> pages;
  // The root page comes first, followed by one page for each direct subcommand in the order of the
  // tree.
  pages.emplace_back(pRoot.PageName() + ".1", RootPage(pRoot, pText));
  for (const TCommandInfo& sub : pRoot.Subcommands) {
    pages.emplace_back(sub.PageName() + ".1", SubcommandPage(pRoot, sub, pText));
  }
  return pages;
}

std::string WithOptionTables(const std::string& pMarkdown, const TCommandInfo& pRoot) {
  std::string out;
  const std::vector<std::string> lines = Lines(pMarkdown);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += lines[i] + "\n";
    if (!StartsWith(lines[i], kTableStart)) {
      continue;
    }
    // "<!-- options: orbisto lookup -->" leaves "orbisto lookup". The start marker itself has been
    // copied already.
    std::string name = lines[i].substr(kTableStart.size());
    name = name.substr(0, name.find(" -->"));
    const TCommandInfo* command = FindCommand(pRoot, name);
    if (command == nullptr) {
      throw std::runtime_error("docs: no command \"" + name + "\" for its option table");
    }
    out += OptionTable(*command);
    // Drops the old table but stops one line short of the end marker, which the next round copies
    // like any other line. Running this again on its own result therefore changes nothing.
    while (i + 1 < lines.size() && !StartsWith(lines[i + 1], kTableEnd)) {
      ++i;
    }
    // The search reached the last line without an end marker. Throwing here keeps the rest of the
    // document from being swallowed as if it were the old table.
    if (i + 1 == lines.size()) {
      throw std::runtime_error("docs: the option table of \"" + name + "\" has no end marker");
    }
  }
  return out;
}

void RefreshOptionTables(const std::string& pPath, const TCommandInfo& pRoot) {
  const std::string before = ReadText(pPath);
  if (before.empty()) {
    errno = ENOENT;
    throw std::runtime_error("cannot read \"" + pPath + "\"");
  }
  // An unknown command or a missing end marker throws here, before anything is written, so the
  // file stays as it was.
  const std::string after = WithOptionTables(before, pRoot);
  // An unchanged document isn't rewritten, which keeps its modification time and avoids needless
  // rebuilds.
  if (after != before) {
    WriteFileBeside(pPath, after);
  }
}

void WriteInstalledFiles(const std::string& pFolder, const std::string& pDocs,
                         const TCommandInfo& pRoot,
                         const std::vector<std::pair<std::string, std::string>>& pFiles) {
  // The order matters, since MakeFolder doesn't create parents. A failure part way throws and
  // leaves the files written so far in place.
  MakeFolder(pFolder);
  MakeFolder(pFolder + "/man1");
  for (const auto& [name, text] : ManualPages(pRoot, ReadManualText(pDocs))) {
    WriteFileBeside(pFolder + "/man1/" + name, text);
  }
  for (const auto& [name, text] : pFiles) {
    const std::string path = pFolder + "/" + name;
    // The slash after pFolder is there even for a plain file name, so rfind finds one. For
    // "a/b/file" the folder "a" must exist by then, for instance from an earlier entry, because
    // only the last level is made.
    MakeFolder(path.substr(0, path.rfind('/')));
    WriteFileBeside(path, text);
  }
}

}  // namespace orbisto::cli
