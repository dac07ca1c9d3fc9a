// The manager's model library: the object model, the Slot API shim, the
// device manager, the token, application, certificate and configuration
// objects and the main tool manager.
#pragma once

#include "Application.h"
#include "Cert.h"
#include "Config.h"
#include "CryptDevice.h"
#include "DeviceManager.h"
#include "ManagerFactory.h"
#include "ManagerInterfaces.h"
#include "ManagerTool.h"
#include "Object.h"
#include "PfxImport.h"
#include "SlotApi.h"
