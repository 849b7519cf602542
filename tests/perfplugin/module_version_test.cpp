// The module's version data as its file carries it: read from the file,
// without loading the module, as a version resource is read.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <elf.h>

namespace {

// The bytes of the section `name` of an ELF64 file, or "" when it has none.
std::string SectionOf(const std::string& file, const std::string& name) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream read;
    read << in.rdbuf();
    const std::string image = read.str();
    Elf64_Ehdr header{};
    if (image.size() < sizeof(header))
        return "";
    std::memcpy(&header, image.data(), sizeof(header));
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_shentsize != sizeof(Elf64_Shdr) ||
        header.e_shoff + header.e_shnum * sizeof(Elf64_Shdr) > image.size())
        return "";
    auto section = [&](size_t index) {
        Elf64_Shdr s{};
        std::memcpy(&s, image.data() + header.e_shoff + index * sizeof(Elf64_Shdr), sizeof(s));
        return s;
    };
    const Elf64_Shdr names = section(header.e_shstrndx);
    for (size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr s = section(i);
        if (names.sh_offset + s.sh_name >= image.size() || s.sh_offset + s.sh_size > image.size())
            continue;
        if (name == image.c_str() + names.sh_offset + s.sh_name)
            return image.substr(s.sh_offset, s.sh_size);
    }
    return "";
}

TEST(ModuleVersionTest, TheModuleFileCarriesItsVersionData) {
    const std::string section = SectionOf(PERFPLUGIN_MODULE, ".ostrel.version");
    ASSERT_EQ(section.size(), 128u);
    EXPECT_EQ(std::string(section.c_str()), "FileVersion=3.1.0.0\n"
                                            "ProductVersion=3.1.0.0\n"
                                            "FileDescription=ostrelperfplugin\n"
                                            "OriginalFilename=ostrelperfplugin.dll\n");
    EXPECT_EQ(section.find_first_not_of('\0', std::strlen(section.c_str())), std::string::npos);
}

} // namespace
