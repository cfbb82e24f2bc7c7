// The gateway's build of the service table reaches "/nvs".
#include <gtest/gtest.h>

#include "base/omsg.h"

// The gateway build of the table has eight services, one more than the daemon build, because it
// maps /nvs to 9805. An unknown prefix still gives -1.
TEST(OmsgGatewayTable, HasAllEightServices) {
    struct Case {
        const char* url;
        int port;
    } cases[] = {
        {"/talk/x", 9800}, {"/ui/webapi/request", 9801}, {"/monitor/x", 9802}, {"/upgrade/x", 9803},
        {"/media/x", 9804}, {"/nvs/x", 9805}, {"/wx/x", 9860}, {"/face/x", 9861}, {"/other", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.port, omsg_service_port(c.url)) << c.url;
    EXPECT_EQ(8, omsg_service_count);
}
