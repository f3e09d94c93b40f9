/*
 * Reads the shipped udev rules file and requires every line that is neither blank nor a comment to
 * be a hidraw rule tagging one vendor and product pair with uaccess. The set of granted pairs must
 * equal the set in keyboard_model_table, so a missing, extra or malformed rule fails.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "service/rhythm/hid/keyboard_models.h"

namespace {

using namespace korvelServe::service::rhythm::hid;

// The shipped rule must grant access to exactly the keyboards of the model table.
TEST(UdevRules, GrantTheDesktopUserEveryTableKeyboard) {
    std::ifstream rules(KORVEL_UDEV_RULES);
    ASSERT_TRUE(rules) << KORVEL_UDEV_RULES;
    // Ids must be four lower-case hex digits; a trailing comment is allowed after two spaces and a
    // '#'.
    const std::regex rule(R"re(^SUBSYSTEM=="hidraw", ATTRS\{idVendor\}=="([0-9a-f]{4})", )re"
                          R"re(ATTRS\{idProduct\}=="([0-9a-f]{4})", TAG\+="uaccess"(  # .*)?$)re");
    std::set<std::pair<unsigned, unsigned>> granted;
    for (std::string line; std::getline(rules, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, rule)) << line;
        granted.emplace(std::stoul(match[1], nullptr, 16), std::stoul(match[2], nullptr, 16));
    }
    std::set<std::pair<unsigned, unsigned>> table;
    for (const KeyboardModelRow& row : keyboard_model_table()) table.emplace(row.vid, row.pid);
    // Comparing sets ignores repeated lines and repeated table rows.
    EXPECT_EQ(granted, table);
}

}  // namespace
