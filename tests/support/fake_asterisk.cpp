/*
 * Plays a host for the guard's tests: commands are matched as whole strings and answered from
 * public state that the test sets or its callbacks change. The two table functions turn the
 * registrations and endpoints into console text, and console calls go through the same matching as
 * commands. Calls, restarts, previews and tool runs are recorded for the test to look at
 * afterwards.
 */
#include "support/fake_asterisk.h"

namespace kt::testing {

std::string registration_table(const std::map<std::string, std::string>& states) {
  if (states.empty()) return "No objects found.\n\n";
  std::string out =
      "\n <Registration/ServerURI..............................>  <Auth....................>  "
      "<Status.......>\n"
      "=========================================================================================="
      "\n\n";
  for (const auto& [name, state] : states) {
    std::string first = " " + name + "-reg-0/sip:192.0.2.2:5060";
    // Pads the first column to 57 characters, but leaves at least one space after a longer name,
    // so columns never run together. With "kta_dahua_uid" the text has 39 characters and gets 18
    // spaces.
    first.resize(std::max<size_t>(first.size() + 1, 57), ' ');
    std::string auth = name + "-oauth";
    auth.resize(std::max<size_t>(auth.size() + 1, 28), ' ');
    out += first + auth + state + "        (exp. 288s)\n";
  }
  return out + "\nObjects found: " + std::to_string(states.size()) + "\n\n";
}

std::string endpoint_table(const std::set<std::string>& names) {
  std::string out =
      "\n Endpoint:  <Endpoint/CID.....................................>  <State.....>  "
      "<Channels.>\n"
      "    I/OAuth:  <AuthId/UserName...........................................................>\n"
      "=========================================================================================="
      "\n\n";
  for (const std::string& name : names) {
    out += " Endpoint:  " + name +
           "                                                Not in use    0 of inf\n"
           "    OutAuth:  " +
           name + "-oauth/12\n\n";
  }
  return out + "\nObjects found: " + std::to_string(names.size()) + "\n\n";
}

void FakeAsterisk::working(const std::vector<std::string>& names) {
  // Earlier entries are dropped first, so a section missing from `names` is really gone; only
  // kta_dahua_uid is added without being named. `active` and `booted` stay as they are.
  registrations.clear();
  endpoints.clear();
  registrations["kta_dahua_uid"] = "Registered";
  endpoints.insert("kta_dahua_uid");
  for (const std::string& name : names) {
    registrations[name] = "Registered";
    endpoints.insert(name);
  }
}

guard::Outcome FakeAsterisk::command(const std::vector<std::string>& argv, std::chrono::seconds) {
  std::string call;
  // Words are joined by single spaces without quoting, so the comparisons below need the exact
  // spelling, and an argument with a space looks like two words.
  for (const std::string& word : argv) call += (call.empty() ? "" : " ") + word;
  calls.push_back(call);
  guard::Outcome out;
  if (call == "systemctl is-active asterisk") {
    out.status = active ? 0 : 3;
    out.output = active ? "active\n" : "failed\n";
  } else if (call == "systemctl restart asterisk") {
    ++restarts;
    // Restarting does not touch `active` by itself; a callback that wants Asterisk to come up or
    // stay down must set it.
    out.status = on_restart(*this);
  } else if (!active) {
    // This stands after the systemctl commands, which answer even while Asterisk is down.
    // Everything below, on_other included, is out of reach until `active` is true.
    out.status = 1;
    out.output =
        "Unable to connect to remote asterisk (does /var/run/asterisk/asterisk.ctl exist?)\n";
  } else if (call == "asterisk -rx core waitfullybooted") {
    out.status = booted ? 0 : 1;
    out.output = booted ? "Asterisk has fully booted.\n" : "";
  } else if (call == "asterisk -rx pjsip show registrations") {
    // The callback runs before the table is built, so a state it changes already shows in this
    // answer.
    if (on_look) on_look(*this);
    out.status = 0;
    out.output = registration_table(registrations);
  } else if (call == "asterisk -rx pjsip show endpoints") {
    out.status = 0;
    out.output = endpoint_table(endpoints);
  } else if (auto answer = on_other ? on_other(call) : std::nullopt) {
    out = *answer;
  } else {
    out.failure = "no such command here: " + call;
  }
  return out;
}

tl::expected<preview::Preview, std::string> FakeAsterisk::preview(const preview::Options& options) {
  ++previews;
  // The attempt is counted even when it fails for want of a script.
  if (!on_preview) return tl::unexpected(std::string("no preview scripted"));
  return on_preview(options);
}

guard::Outcome FakeAsterisk::console(const std::string& command, std::chrono::seconds limit) {
  // The parameter hides the method of the same name, hence `this->`.
  return this->command({"asterisk", "-rx", command}, limit);
}

guard::ToolOutcome FakeAsterisk::tool(const std::filesystem::path&, int workdir,
                                      std::chrono::seconds, int lock_fd) {
  ++tool_runs;
  tool_lock_fd = lock_fd;
  // on_tool has no default, so a test must set it before a run gets here; calling an empty
  // std::function throws.
  return on_tool(workdir);
}

}  // namespace kt::testing
