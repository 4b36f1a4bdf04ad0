#pragma once
// Web browsers that stand in for the user's in tests that open pages. xdg-open without a
// desktop runs the first browser of its list found on PATH; these come first because they
// replace /usr/local/bin inside the test's private mount namespace. Each one reports who ran
// it, with which address, and in which environment, then succeeds, fails or keeps running.
#include "tests/support/TempDirectory.h"

#include <map>
#include <string>

class StandInBrowsers {
public:
    enum class Behaviour { succeed, fail, linger };
    // A descriptor that the report checks for: a test that opens it before the page is
    // opened learns whether it leaked into the browser.
    static constexpr int leakProbeFd = 50;

    StandInBrowsers();
    ~StandInBrowsers(); // takes them away again
    StandInBrowsers(const StandInBrowsers&) = delete;
    StandInBrowsers& operator=(const StandInBrowsers&) = delete;

    // Puts them in place; the caller must be in a private mount namespace.
    bool install();
    void behave(Behaviour behaviour) const;

    bool opened() const;
    // Keys: uid ruid gid groups url pid opener display wayland runtime bus home user marker leak.
    std::map<std::string, std::string> report() const;

private:
    TempDirectory results_;
    TempDirectory programs_;
    bool installed_ = false;
};
