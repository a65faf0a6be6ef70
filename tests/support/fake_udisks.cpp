#include "fake_udisks.h"

namespace lutest {

FakeUdisks::FakeUdisks(const std::string& address) : BusService(address)
{
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Unmount", "a{sv}", "", &FakeUdisks::onUnmount, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    addFallback("/org/freedesktop/UDisks2/block_devices", "org.freedesktop.UDisks2.Filesystem", vtable, this);
    requestName("org.freedesktop.UDisks2");
    start();
}

FakeUdisks::~FakeUdisks()
{
    stop();
}

std::vector<FakeUdisks::Unmount> FakeUdisks::unmounts()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return unmounts_;
}

void FakeUdisks::failWith(const std::string& name, const std::string& message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failName_ = name;
    failMessage_ = message;
}

int FakeUdisks::onUnmount(sd_bus_message* m, void* userdata, sd_bus_error* error)
{
    auto* self = static_cast<FakeUdisks*>(userdata);
    Unmount call;
    call.object = sd_bus_message_get_path(m);
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    while (r > 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(m, "s", &key) < 0)
            return -EINVAL;
        char type = 0;
        const char* contents = nullptr;
        if (sd_bus_message_peek_type(m, &type, &contents) < 0)
            return -EINVAL;
        if (std::string(key) == "auth.no_user_interaction" && contents && std::string(contents) == "b") {
            int value = 0;
            if (sd_bus_message_read(m, "v", "b", &value) < 0)
                return -EINVAL;
            call.noUserInteraction = value != 0;
        } else if (sd_bus_message_skip(m, "v") < 0) {
            return -EINVAL;
        }
        sd_bus_message_exit_container(m);
    }
    std::string failName, failMessage;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->unmounts_.push_back(call);
        failName = self->failName_;
        failMessage = self->failMessage_;
    }
    if (!failName.empty())
        return sd_bus_error_set(error, failName.c_str(), failMessage.c_str());
    return sd_bus_reply_method_return(m, "");
}

}  // namespace lutest
