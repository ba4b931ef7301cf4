"""A real Redis primary and replica watched by three real sentinels, on free
loopback ports, as the seatcap tests start them: no persistence, a folder
each, sentinels that take a node for dead after one second."""
import os
import signal
import subprocess
import time

from common import free_port, wait_port

MASTER = "seatcap"


class Cluster:
    def __init__(self, work, children):
        self.work, self.children = work, children
        self.nodes = {}  # port -> Popen
        self.ports = [free_port(), free_port()]
        self.sentinel_ports = [free_port() for _ in range(3)]
        for i, port in enumerate(self.ports):
            self.start_node(port, replica_of=self.ports[0] if i else None)
        for i, port in enumerate(self.sentinel_ports):
            conf = os.path.join(work, f"sentinel{i}.conf")
            with open(conf, "w") as f:
                f.write(f"sentinel monitor {MASTER} 127.0.0.1 {self.ports[0]} 2\n"
                        f"sentinel down-after-milliseconds {MASTER} 1000\n"
                        f"sentinel failover-timeout {MASTER} 2000\n")
            d = os.path.join(work, f"sentinel{i}")
            os.makedirs(d, exist_ok=True)
            children.start(["redis-server", conf, "--sentinel", "--port", str(port), "--bind", "127.0.0.1",
                            "--dir", d, "--loglevel", "warning"], os.path.join(work, f"sentinel{i}.log"))
            wait_port(port)

    def start_node(self, port, replica_of=None):
        d = os.path.join(self.work, f"redis{port}")
        os.makedirs(d, exist_ok=True)
        argv = ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                "--dir", d, "--loglevel", "warning"]
        if replica_of:
            argv += ["--replicaof", "127.0.0.1", str(replica_of)]
        self.nodes[port] = self.children.start(argv, os.path.join(self.work, f"redis{port}.log"))
        wait_port(port)

    def address(self):
        hosts = ",".join(f"127.0.0.1:{p}" for p in self.sentinel_ports)
        return f"redis-sentinel://{hosts}/0#{MASTER}"

    def cli(self, port, *args, timeout=3):
        try:
            return subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", str(port), *args],
                                  capture_output=True, text=True, timeout=timeout).stdout
        except subprocess.TimeoutExpired:
            return ""

    def primary(self):
        for s in self.sentinel_ports:
            out = self.cli(s, "SENTINEL", "get-master-addr-by-name", MASTER).split()
            if len(out) == 2 and out[1].isdigit():
                return int(out[1])
        return self.ports[0]

    def freeze(self, seconds):
        p = self.nodes[self.primary()]
        os.kill(p.pid, signal.SIGSTOP)
        time.sleep(seconds)
        os.kill(p.pid, signal.SIGCONT)

    def restart_empty(self):
        """The primary killed and started again at once, empty; the sentinels
        may or may not see it go."""
        port = self.primary()
        p = self.nodes[port]
        p.kill()
        p.wait()
        self.start_node(port)

    def failover(self):
        return self.cli(self.sentinel_ports[0], "SENTINEL", "failover", MASTER).strip()

    def clients(self):
        """Clients connected to the primary, the sentinels' links included."""
        for line in self.cli(self.primary(), "INFO", "clients").splitlines():
            if line.startswith("connected_clients:"):
                return int(line.split(":")[1])
        return None
