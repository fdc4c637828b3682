// The Windows service's three entries, called by the entry point for
// --installer-service, --retirer-service and --service. Windows only.
#pragma once

#include "app/supervision_service.h"

namespace agent {

// Hands the service what it needs of the identity, the pairing file and
// the relay; called once by the entry point before executerCommeService.
void brancherLeService(ServicesDuRetrait services);

// True when the service was created or updated and started (or already
// running); the outcome is logged.
bool installerService();
// True when the service ran, was marked for deletion, stopped, and ended
// with exit code 0 (it erased the identity); true also when there is none.
bool retirerService();
// Runs the service under the dispatcher; false at once when the process
// was not started by the service control manager.
bool executerCommeService();

// The running executable's full path, whatever its length; empty when the
// system cannot give it.
std::wstring cheminExecutable();

}  // namespace agent
