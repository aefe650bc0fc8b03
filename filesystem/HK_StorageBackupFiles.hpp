#pragma once
// HK_StorageBackupFiles: the storage backup's view of the file system
// (HK_StorageBackup::Files) over HK::FS(), so the copies of the store land
// on the SD card. The clock and sleeps come from the file-system services.

#include "filesystem/HK_FilesystemServices.hpp"
#include "storage/HK_StorageBackup.hpp"

class HK_StorageBackupFiles : public HK_StorageBackup::Files {
public:
    // services is borrowed and must outlive this object.
    explicit HK_StorageBackupFiles(HK_FilesystemServices &services) : _services(services) {}

    bool retry_mount() override;
    int mkdir(const char *path) override;
    int read_file(const char *path, uint8_t *dst, uint16_t n) override;
    int open_write(const char *path) override;
    int write(int fd, const void *src, uint32_t n) override;
    void close(int fd) override;
    uint32_t millis() override { return _services.millis(); }
    void delay_ms(uint16_t ms) override { _services.delay_ms(ms); }

private:
    HK_FilesystemServices &_services;
};
