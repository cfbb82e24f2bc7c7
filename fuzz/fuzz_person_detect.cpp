// The person detector of the IVS stand-in on arbitrary pictures and parameter records (the
// region comes from the configuration, the pixels from the camera).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/CameraIvs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr int W = 64, H = 48;
    std::vector<uint8_t> param(kIvsPersonParamSize, 0);
    size_t take = size < param.size() ? size : param.size();
    memcpy(param.data(), data, take);
    data += take;
    size -= take;
    std::vector<uint8_t> a(W * H, 0), b(W * H, 0);
    for (size_t i = 0; i < size; ++i) (i % 2 ? b : a)[(i / 2) % a.size()] = data[i];
    std::vector<uint8_t> result(kIvsPersonResultSize, 0);
    camivs_detect_persons(param.data(), a.data(), b.data(), W, H, result.data());
    int count = 0;
    memcpy(&count, result.data(), sizeof(count));
    if (count < 0 || count > kIvsMaxPersons) __builtin_trap();
    return 0;
}
