// Users of the system's own for the tests of shared folders, made with useradd.
#pragma once

#include "TestFiles.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace sveltor::test {

// An unprivileged user made for the tests: no home, no login, no groups but its own.
struct TTestUser {
    std::string Name;
    uid_t Uid = 0;
    gid_t Gid = 0;
};

// The test user of that name, made with useradd the first time it is asked for and
// kept for later runs; none when the test does not run as root or useradd fails.
std::optional<TTestUser> TestUser(const std::string& name);

// Runs program as user through setpriv, as a login of theirs would: their uid, gid and
// no other groups; otherwise as RunProgram.
TRunResult RunAs(const TTestUser& user, const std::string& program,
                 const std::vector<std::string>& args, const std::string& workingDirectory = ".");

// Gives path (not a link's target) to user.
void GiveTo(const std::string& path, const TTestUser& user);

} // namespace sveltor::test
