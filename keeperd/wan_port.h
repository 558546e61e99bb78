// Lookups shared by the WAN link watcher and the DNS forwarder refresher.
#pragma once
