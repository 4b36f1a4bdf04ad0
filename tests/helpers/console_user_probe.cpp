// Runs the daemon's console-user tracking on a real main loop and prints the name it holds each
// time it changes ("user: NAME" or "user: (none)"), as a reader thread of the daemon sees it.
#include "Daemon/Startup.h"
#include "Platform/MainLoop.h"

#include <chrono>
#include <cstdio>
#include <thread>

int main()
{
    const auto consoleUser = std::make_shared<ConsoleUserName>();
    const bool tracking = initUserName(consoleUser);
    std::printf("tracking: %s\n", tracking ? "yes" : "no");
    std::fflush(stdout);
    std::thread([consoleUser] {
        std::shared_ptr<const std::string> shown;
        bool first = true;
        for (;;) {
            const auto current = consoleUser->load();
            if (first || (current ? *current : "") != (shown ? *shown : "") || !current != !shown) {
                std::printf("user: %s\n", current ? current->c_str() : "(none)");
                std::fflush(stdout);
                shown = current;
                first = false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }).detach();
    return platform::runMainLoop();
}
