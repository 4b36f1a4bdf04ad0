#include "Daemon/DaemonServices.h"

#include "Daemon/AlertLine.h"
#include "Shared/InstalledLayout.h"

DaemonServices::DaemonServices(std::string rootPrefix_)
    : rootPrefix(std::move(rootPrefix_)),
      pause(std::make_shared<ProtectionPause>(ProtectionPause::pathUnder(rootPrefix))),
      alerter{platform::DesktopAlert::alertProgramBesideThisOne(), layout::daemonFileUnder(rootPrefix, layout::alertIconName),
              rootPrefix},
      alertLine(std::make_shared<AlertLine>(rootPrefix))
{
}

platform::DesktopAlert Alerter::alert(std::string header, std::string message, std::string defaultButton,
                                      std::string alternateButton) const
{
    return {std::move(header), std::move(message), icon, std::move(defaultButton), std::move(alternateButton), program,
            rootPrefix, serverCheck, refusals};
}
