// Where the connection meets the data-stream plugin.

#include "syncview/connection/ClientConnection.h"

bool ClientConnection::PluginInterfaceExists() const
{
    return false;
}
