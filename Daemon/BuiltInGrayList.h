#pragma once
// The graylist the daemon was built with (the one the installer ships), for when the
// installed one cannot be used: interpreters must never become trusted by accident.
#include <string>
#include <vector>

const std::vector<std::string>& builtInGrayList();
