/*
 * Builds the emulator's single state and takes it back to its starting point. The first call of
 * state() reads the environment into `environment`, and restore() then derives everything a test
 * may change from that copy: settings, node tree, kernel objects and journals. The environment is
 * therefore loaded before the first restore and not read again by later ones. The remaining
 * functions make and check the cards and inodes that this setup uses.
 */
#include "emulator/emu_state.h"

#include <sys/stat.h>
#include <cstdio>
#include <cstring>

namespace kqg_emu {
namespace {

// Bus identifiers of the default cards: card i sits on bus i + 1.
kqg_emu_card default_card(int minor, uint16_t device_id)
{
    kqg_emu_card card{};
    card.minor = minor;
    // The bus number is hexadecimal: minor 0 gives "pci:0000:01:00.0" and minor 9 gives
    // "pci:0000:0a:00.0".
    std::snprintf(card.busid, sizeof card.busid, "pci:0000:%02x:00.0", minor + 1);
    card.x_server = KQG_EMU_ANY;
    card.screen = KQG_EMU_ANY;
    card.device_id = device_id;
    return card;
}

}  // namespace

std::atomic<int> open_file_count{0};

State &state()
{
    // A local static is initialised once, even when several threads make the first call.
    static State *const instance = [] {
        auto *created = new State;
        created->environment = load_environment();
        created->restore();
        return created;
    }();
    return *instance;
}

void State::restore()
{
    current = environment;
    tree = initial_tree(environment.dev_dir_present);
    kernel = KernelObjects{};
    node_ops.clear();
    requests.clear();
    escapes.clear();
    violations = 0;
    last_violation.clear();
}

const kqg_emu_card *State::card(int minor) const
{
    for (const kqg_emu_card &served : current.cards)
        if (served.minor == minor)
            return &served;
    return nullptr;
}

std::vector<kqg_emu_card> default_cards(unsigned count, uint16_t device_id)
{
    std::vector<kqg_emu_card> cards;
    for (unsigned minor = 0; minor < count; ++minor)
        cards.push_back(default_card(static_cast<int>(minor), device_id));
    return cards;
}

bool valid_cards(const kqg_emu_card *cards, size_t count)
{
    if (count > KQG_EMU_MAX_CARDS || (count && !cards))
        return false;
    std::set<int> minors;
    for (size_t i = 0; i < count; ++i) {
        const kqg_emu_card &card = cards[i];
        bool terminated = std::memchr(card.busid, 0, sizeof card.busid) != nullptr;
        // The insert fails on a minor seen before, so the list 0, 1, 0 is refused at its third
        // card.
        if (card.minor < 0 || card.minor > 254 || !terminated ||
            !minors.insert(card.minor).second)
            return false;
    }
    return true;
}

NodeTree initial_tree(bool dev_dir_present)
{
    NodeTree tree;
    if (dev_dir_present)
        tree.entries.emplace("", new_inode(tree, S_IFDIR | 0755, 0, 0));
    return tree;
}

std::shared_ptr<Inode> new_inode(NodeTree &tree, unsigned mode, unsigned uid, unsigned gid)
{
    auto inode = std::make_shared<Inode>();
    inode->mode = mode;
    inode->uid = uid;
    inode->gid = gid;
    // Numbers are unique within one tree. A reset makes a new tree, which counts from 1 again.
    inode->number = tree.next_number++;
    clock_gettime(CLOCK_REALTIME, &inode->changed);
    return inode;
}

}  // namespace kqg_emu
