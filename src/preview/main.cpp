// kt-dahua-set-preview: what a run of kt-dahua-set would change on this
// host, found by running the real tool where it can change nothing.

#include <cstdio>
#include <string>
#include <vector>

#include "asterisk/files.h"
#include "asterisk/wizard.h"
#include "base/console_texts.h"
#include "base/fd.h"
#include "preview/preview.h"
#include "text/text.h"

namespace {

constexpr const char* kUsage = "usage: kt-dahua-set-preview [--json] [--tool PATH]\n";

// The apartments come from a wizard file another account can write: each
// reaches root's terminal with its control bytes spelled out.
std::string listed(const std::vector<std::string>& items, const std::string& before = "") {
  // The prefix is put before each item as it is; only the items go through printable. With the
  // prefix /x/, the items a and b give "/x/a, /x/b".
  std::string out;
  for (const std::string& item : items)
    out += (out.empty() ? "" : ", ") + before + kt::text::printable(item);
  return out;
}

// Gives a whole line with its LF, or nothing for a count of zero, so the caller can append it
// without asking first.
std::string left_out(size_t count, const std::string& whose, size_t limit) {
  if (count == 0) return "";
  return "not compared: " + std::to_string(count) +
         (count == 1 ? " section of " : " sections of ") + whose + " beyond the first " +
         std::to_string(limit) + " or with names over " + std::to_string(kt::kMaxSectionName) +
         " bytes\n";
}

// A list the tool never printed is told apart from one it printed empty.
std::string rooms(const std::optional<std::vector<uint16_t>>& list) {
  return list ? kt::text::room_list(*list) : "(none printed)";
}

std::string heading(std::string_view text) {
  // Cuts the last byte without looking at it, so the text must end in its LF.
  return std::string(text.substr(0, text.size() - 1));  // without its LF
}

}  // namespace

int main(int argc, char** argv) {
  kt::preview::Options options;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--json") {
      json = true;
    } else if (arg == "--tool" && i + 1 < argc) {
      options.tool = argv[++i];
    } else {
      // A --tool with no path after it ends here too, as does any unknown argument.
      std::fputs(kUsage, stderr);
      return kt::preview::kExitUsage;
    }
  }
  // There are three outcomes: an error when no preview could be made, a preview whose run failed,
  // and one whose run went through. Only the last has files to compare.
  auto seen = kt::preview::preview(options);
  if (json) {
    kt::json_out::Object out;
    if (seen) {
      // A run that failed is printed here as well, so with --json the failure goes to standard
      // output within the object.
      out = seen->json();
    } else {
      out.add("error", seen.error());
    }
    (void)kt::write_all(1, out.text() + "\n");
  } else if (!seen) {
    (void)kt::write_all(2, "failed: " + seen.error() + "\n");
  } else if (!seen->ran()) {
    (void)kt::write_all(2, "failed: " + seen->failure + "\n");
  } else {
    const std::string folder = options.asterisk_dir.string() + "/";
    // The whole text is gathered first and written with one call.
    std::string text = heading(kt::texts::kVirtualHeading) + " " +
                       rooms(seen->lists.virtual_rooms) + "\n" + heading(kt::texts::kRealHeading) +
                       " " + rooms(seen->lists.real_rooms) + "\n";
    const std::string wizard = folder + std::string(kt::kWizardFile);
    text += "added since " + wizard + ": " + (seen->added.empty() ? "none" : listed(seen->added)) +
            "\n";
    text += "removed since " + wizard + ": " +
            (seen->removed.empty() ? "none" : listed(seen->removed)) + "\n";
    text += left_out(seen->installed_beyond, wizard, seen->installed_limit);
    text += left_out(seen->written_beyond, "the wizard file a run would write",
                     kt::kMaxApartmentSections);
    if (seen->changed.empty()) {
      text += "no change: a run would write the three files as they are\n";
    } else {
      text += "would change: " + listed(seen->changed, folder) + "\n";
      if (!seen->unchanged.empty()) text += "unchanged: " + listed(seen->unchanged, folder) + "\n";
    }
    (void)kt::write_all(1, text);
  }
  // Decided apart from the printing, so both forms exit alike. The error is tested first because
  // ran() needs a preview to ask.
  if (!seen || !seen->ran()) return kt::preview::kExitWouldFail;
  return seen->would_change() ? kt::preview::kExitWouldChange : kt::preview::kExitNoChange;
}
