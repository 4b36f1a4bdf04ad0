#include "Daemon/DaemonServices.h"

#include "Platform/DesktopAlert.h"
#include "Shared/InstalledLayout.h"

DaemonServices::DaemonServices(std::string rootPrefix_)
    : rootPrefix(std::move(rootPrefix_)),
      alerter{platform::DesktopAlert::alertProgramBesideThisOne(), layout::daemonFileUnder(rootPrefix, layout::alertIconName),
              rootPrefix}
{
}
