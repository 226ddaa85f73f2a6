// What the processor offers, against the kernel's own account of it in /proc/cpuinfo.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "cpu.h"

namespace {

// The feature flags of the first processor in /proc/cpuinfo; empty when there are none.
std::set<std::string> kernel_flags() {
    // If the file cannot be opened, the first getline fails, the set stays empty and the test
    // skips instead of failing.
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    std::set<std::string> flags;
    while (std::getline(in, line)) {
        // A line without a colon is kept whole here, because substr accepts npos as a length.
        const std::string key = line.substr(0, line.find(':'));
        // Compared as a prefix, since padding may stand between the key and its colon. x86 kernels
        // write "flags", ARM ones "Features".
        if (key.rfind("flags", 0) != 0 && key.rfind("Features", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        std::string w;
        while (words >> w) flags.insert(w);
        break;
    }
    return flags;
}

TEST(CpuFeatures, AgreeWithTheKernel) {
    const int f = cpu_features();
    // A second call must give the same bits as the first.
    EXPECT_EQ(cpu_features(), f);  // asked once, the same every time
    const std::set<std::string> flags = kernel_flags();
    if (flags.empty()) GTEST_SKIP() << "no feature flags in /proc/cpuinfo";
    auto has = [&flags](const char* name) { return flags.count(name) != 0; };
    struct Bit {
        int bit;
        bool want;
        const char* name;
    };
#if defined(__x86_64__)
    // CLMUL and VPCLMUL512 each need two kernel flags at once; a processor with avx512f but no
    // vpclmulqdq must leave VPCLMUL512 clear.
    const Bit bits[] = {
        {CPU_CLMUL, has("pclmulqdq") && has("sse2"), "CLMUL"},
        {CPU_VPCLMUL512, has("avx512f") && has("vpclmulqdq"), "VPCLMUL512"},
        {CPU_BMI2, has("bmi2"), "BMI2"},
        {CPU_ARMV8_CRC, false, "ARMV8_CRC"},
    };
#elif defined(__aarch64__)
    const Bit bits[] = {
        {CPU_CLMUL, false, "CLMUL"},
        {CPU_VPCLMUL512, false, "VPCLMUL512"},
        {CPU_BMI2, false, "BMI2"},
        {CPU_ARMV8_CRC, has("crc32"), "ARMV8_CRC"},
    };
#else
    const Bit bits[] = {
        {CPU_CLMUL, false, "CLMUL"},
        {CPU_VPCLMUL512, false, "VPCLMUL512"},
        {CPU_BMI2, false, "BMI2"},
        {CPU_ARMV8_CRC, false, "ARMV8_CRC"},
    };
#endif
    // Each bit is compared in both directions, so a feature reported without the kernel's flag
    // fails just like a missing one.
    for (const Bit& b : bits) EXPECT_EQ((f & b.bit) != 0, b.want) << b.name;
}

}  // namespace
