// Users of the system's own for the tests of shared folders, made with useradd.
#include "TestUsers.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace sveltor::test {

std::optional<TTestUser> TestUser(const std::string& name) {
    if (::geteuid() != 0)
        return std::nullopt;
    // Tests run in parallel: another one may be adding a user and hold the password
    // file's lock, which useradd does not wait for.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (const passwd* pw = ::getpwnam(name.c_str()); pw != nullptr)
            return TTestUser{name, pw->pw_uid, pw->pw_gid};
        RunProgram("/usr/sbin/useradd", {"--system", "--user-group", "--no-create-home", "--shell",
                                         "/usr/sbin/nologin", name});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

TRunResult RunAs(const TTestUser& user, const std::string& program,
                 const std::vector<std::string>& args, const std::string& workingDirectory) {
    std::vector<std::string> all = {"--reuid=" + std::to_string(user.Uid),
                                    "--regid=" + std::to_string(user.Gid), "--clear-groups",
                                    "--reset-env", program};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram("/usr/bin/setpriv", all, workingDirectory);
}

void GiveTo(const std::string& path, const TTestUser& user) {
    if (::lchown(path.c_str(), user.Uid, user.Gid) != 0)
        throw std::runtime_error("cannot give " + path + " to " + user.Name);
}

} // namespace sveltor::test
