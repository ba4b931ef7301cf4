"""The fault schedule, drawn from the seed alone: the same seed and length
give the same faults at the same times with the same choices."""
import random

# kind: (weight, shortest, longest seconds it lasts; 0 for a single act)
NODE = {
    "source_fail": (4, 10, 40),
    "long_segment": (1, 5, 15),
    "push_kill9": (4, 0, 0),
    "portal_500": (1, 10, 40),
    "portal_hang": (1, 35, 70),
    "portal_cut": (1, 10, 30),
    "portal_garbage": (1, 10, 30),
    "list_change": (2, 0, 0),
    "list_grow": (1, 30, 90),
    "log_delete": (1, 0, 0),
    "log_truncate": (1, 0, 0),
    "wall_clock_step": (1, 20, 60),
    "agent_hup_good": (1, 0, 0),
    "agent_hup_broken": (1, 5, 10),
    "logs_disk_full": (1, 10, 20),
    "telegram_down": (1, 20, 60),
}
SEATCAP = {
    "redis_freeze": (2, 2, 6),
    "redis_restart_empty": (1, 0, 0),
    "redis_failover": (1, 0, 0),
    "srs_api_away": (1, 8, 20),
    "srs_restart": (1, 1, 3),
    "seatcap_hup_cap": (3, 0, 0),
    "seatcap_hup_store": (1, 0, 0),
    "seatcap_hup_broken": (2, 5, 10),
}
# Faults that suspend a promise for a while (a full disk stops every push;
# during a store outage, and one listing after it, seatcap may admit past the
# cap as documented): each is followed by this many seconds without another
# such fault, so that the promise is checked most of the time.
CALM = {"logs_disk_full": 90, "redis_freeze": 30, "redis_restart_empty": 30, "redis_failover": 30,
        "srs_api_away": 30, "srs_restart": 30, "seatcap_hup_store": 30}
# Kinds that act on one shared thing and so never overlap one another.
EXCLUSIVE = [{"portal_500", "portal_hang", "portal_cut", "portal_garbage"},
             {"redis_freeze", "redis_restart_empty", "redis_failover"},
             {"srs_api_away", "srs_restart"},
             {"seatcap_hup_cap", "seatcap_hup_store", "seatcap_hup_broken"},
             {"agent_hup_good", "agent_hup_broken"}]


def draw(seed, seconds, offset, skip=()):
    """[(start, kind, duration, subseed)] over `seconds` from `offset`, each
    side (node, seatcap) one fault every 3 to 9 s."""
    r = random.Random(seed)
    events = []
    for table in (NODE, SEATCAP):
        kinds = [k for k in sorted(table) if k not in skip]
        weights = [table[k][0] for k in kinds]
        busy = {}  # kind -> end of its last window
        calm_from = 0.0
        t = r.uniform(0, 3)
        while t < seconds:
            kind = r.choices(kinds, weights)[0]
            _, lo, hi = table[kind]
            duration = r.uniform(lo, hi) if hi else 0.0
            group = next((g for g in EXCLUSIVE if kind in g), {kind})
            # Redis must have settled (a failover takes a few seconds) before the next blow.
            settle = 8 if kind.startswith("redis") else 1
            free = all(busy.get(k, -1) + settle <= t for k in group) and t + duration < seconds
            if free and kind in CALM:
                free = t >= calm_from
            if free:
                events.append((round(offset + t, 1), kind, round(duration, 1), r.randrange(1 << 30)))
                busy[kind] = t + duration
                if kind in CALM:
                    calm_from = t + duration + CALM[kind]
            t += r.uniform(3, 9)
    return sorted(events)
