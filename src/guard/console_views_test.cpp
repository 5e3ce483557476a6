/*
 * Feeds sample console text to the three parsers and compares whole results, so an extra entry
 * fails a test as surely as a missing one. The parsers work on text alone, so no Asterisk has to
 * run. Output that must be read stands beside look-alikes that must not: table headers, error
 * messages, a state with stray bytes, a sentence inside a longer line.
 */
#include "guard/console_views.h"

#include <gtest/gtest.h>

namespace kt::guard {
namespace {

// As Asterisk 22 printed them, byte for byte, after a run of the tool.
const char* const kRegistrations = R"(
 <Registration/ServerURI..............................>  <Auth....................>  <Status.......>
==========================================================================================

 kta_dahua_uid-reg-0/sip:sip.example.net:5060            kta_dahua_uid-oauth         Rejected          (exp. 0s)
 kv_12-reg-0/sip:192.0.2.2:5060                          kv_12-oauth                 Registered        (exp. 284s)
 kv_21#99-reg-0/sip:192.0.2.2:5060                       kv_21#99-oauth              Unregistered      (exp. 7s)
 kv_1234567890123456789012345678901234567890-reg-0/sip:192.0.2.2:5060 kv_1234567890123456789012345678901234567890-oauth Registered (exp. 280s)

Objects found: 4

)";

TEST(ConsoleViews, ReadsEachRegistrationsStateByItsSection) {
  const auto states = registration_states(kRegistrations);
  // The last row has single spaces between its columns, so it reads right only when split on white
  // space. "Objects found: 4" has three words too, but is dropped because its first word holds no
  // slash.
  EXPECT_EQ(states, (std::map<std::string, std::string, std::less<>>{
                        {"kta_dahua_uid", "Rejected"},
                        {"kv_12", "Registered"},
                        {"kv_21#99", "Unregistered"},
                        {"kv_1234567890123456789012345678901234567890", "Registered"}}));
  // What the console says while Asterisk stops, starts or lacks PJSIP.
  for (const char* text :
       {"No objects found.\n\n",
        "Unable to connect to remote asterisk (does /var/run/asterisk/asterisk.ctl exist?)\n",
        "Command 'pjsip show registrations' cannot be run during shutdown\n",
        "No such command 'pjsip show registrations' (type 'core show help pjsip show' for other"
        " possible commands)\n"}) {
    // The second message does hold slashes, but in a later word; only the first word is searched
    // for one.
    EXPECT_TRUE(registration_states(text).empty()) << text;
  }
  // The console's text is the asterisk account's: a state Asterisk never
  // gives is none, and a section it shows again as registered is not.
  const char* const doubtful =
      " kv_12-reg-0/sip:192.0.2.2:5060  kv_12-oauth  Rejected  (exp. 0s)\n"
      " kv_12-reg-0/sip:192.0.2.2:5060  kv_12-oauth  Registered  (exp. 284s)\n"
      " kv_15-reg-0/sip:192.0.2.2:5060  kv_15-oauth  Registered\x1b[2J  (exp. 284s)\n"
      " kv_16-reg-0/sip:192.0.2.2:5060  kv_16-oauth  Stopped  (exp. 0s)\n";
  // For kv_12 the first row stores Rejected, and the later Registered does not replace it. The
  // escape bytes are no white space, so they stay part of kv_15's state, which then equals no
  // known one.
  EXPECT_EQ(registration_states(doubtful), (std::map<std::string, std::string, std::less<>>{
                                               {"kv_12", "Rejected"}, {"kv_16", "Stopped"}}));
}

TEST(ConsoleViews, NamesTheEndpointsAndTellsAFullBoot) {
  const char* const endpoints = R"(
 Endpoint:  <Endpoint/CID.....................................>  <State.....>  <Channels.>
    I/OAuth:  <AuthId/UserName...........................................................>
==========================================================================================

 Endpoint:  kta_dahua_uid                                        Not in use    0 of inf
    OutAuth:  kta_dahua_uid-oauth/kta-7781
 Endpoint:  kv_7#99                                              Not in use    0 of inf
   Identify:  kv_7#99-identify/kv_7#99

Objects found: 2
)";
  // The header is dropped for the '<' that begins its second word, the OutAuth and Identify rows
  // for their first word.
  EXPECT_EQ(endpoint_names(endpoints),
            (std::set<std::string, std::less<>>{"kta_dahua_uid", "kv_7#99"}));
  EXPECT_TRUE(fully_booted("Asterisk has fully booted.\n"));
  // The second sample ends with the very sentence looked for, so a search within the line would
  // wrongly find a boot.
  for (const char* text : {"Unable to connect to remote asterisk\n",
                           "Asterisk has not fully booted. Asterisk has fully booted.\n",
                           "Asterisk has fully booted.x\n"}) {
    EXPECT_FALSE(fully_booted(text)) << text;
  }
}

}  // namespace
}  // namespace kt::guard
