// The service-port table, compiled once per program: the web gateway reaches "/nvs",
// the daemon does not.
#include "base/omsg.h"

const omsg_service omsg_services[] = {
    {"/talk", 9800},
    {"/ui", 9801},
    {"/monitor", 9802},
    {"/upgrade", 9803},
    {"/media", 9804},
#ifdef OMSG_SERVICE_NVS
    {"/nvs", 9805},
#endif
    {"/wx", 9860},
    {"/face", 9861},
};

const int omsg_service_count = sizeof(omsg_services) / sizeof(omsg_services[0]);
