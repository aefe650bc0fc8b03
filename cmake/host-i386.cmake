# The host build: 32-bit x86 so that pointer and long sizes, record layouts
# and address arithmetic are those of the 32-bit chip. SSE math keeps float
# arithmetic in single precision (x87 would carry excess precision).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(HK_ARCH_FLAGS "-m32 -msse2 -mfpmath=sse")
set(CMAKE_C_FLAGS_INIT "${HK_ARCH_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${HK_ARCH_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
# A non-PIE i386 executable loads at 0x08048000, inside the chip's flash
# address range; position-independent executables keep that range free.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
