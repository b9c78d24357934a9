#!/usr/bin/perl
# Loopback probes for relay_check.sh.
#   relay_probe.pl echo PORT_FILE              echo server on a kernel-chosen port; a process per
#                                              connection; at the end of input it shuts down its side
#   relay_probe.pl ping PORT CONNS ROUNDS      CONNS connections each send 32 bytes per round and
#                                              wait for them back; prints first_ms (the first round,
#                                              connection set-up included) and rt_ms median/min/max
#   relay_probe.pl bulk PORT CONNS KIB         CONNS connections each send KIB KiB of their own
#                                              bytes, shut down sending, and read the echo to its end;
#                                              prints ok=1 when every byte came back in order
use strict;
use warnings;
use IO::Socket::INET;
use IO::Select;
use Socket qw(SHUT_WR IPPROTO_TCP TCP_NODELAY);
use Time::HiRes qw(time);
use Errno qw(EAGAIN EWOULDBLOCK EINTR);

my $mode = shift // die "mode?\n";

sub connect_all {
    my ($port, $n) = @_;
    my @s;
    for (1 .. $n) {
        my $c = IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $port, Proto => 'tcp')
            or die "connect: $!\n";
        setsockopt($c, IPPROTO_TCP, TCP_NODELAY, 1);
        push @s, $c;
    }
    return @s;
}

sub median { my @v = sort { $a <=> $b } @_; return @v % 2 ? $v[$#v / 2] : ($v[@v / 2 - 1] + $v[@v / 2]) / 2; }

if ($mode eq 'echo') {
    my $file = shift;
    $SIG{CHLD} = 'IGNORE';
    my $l = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0, Listen => 256, ReuseAddr => 1)
        or die "listen: $!\n";
    open(my $f, '>', "$file.tmp") or die;
    print $f $l->sockport, "\n";
    close $f;
    rename "$file.tmp", $file or die;
    while (1) {
        my $c = $l->accept or next;
        my $pid = fork;
        if (defined $pid && $pid == 0) {
            close $l;
            setsockopt($c, IPPROTO_TCP, TCP_NODELAY, 1);
            my $buf;
            while (1) {
                my $n = sysread($c, $buf, 65536);
                next if !defined $n && $! == EINTR;
                last if !$n;
                my $off = 0;
                while ($off < $n) {
                    my $w = syswrite($c, $buf, $n - $off, $off);
                    die "echo write: $!\n" unless defined $w;
                    $off += $w;
                }
            }
            shutdown($c, SHUT_WR);
            exit 0;
        }
        close $c;
    }
} elsif ($mode eq 'ping') {
    my ($port, $conns, $rounds) = @_ = @ARGV;
    my $t_open = time;
    my @s = connect_all($port, $conns);
    my $sel = IO::Select->new(@s);
    my (@first, @rt);
    for my $r (0 .. $rounds - 1) {
        my %got = map { (fileno($_) => 0) } @s;
        my $t0 = $r == 0 ? $t_open : time;
        syswrite($_, 'p' x 32) == 32 or die "ping write: $!\n" for @s;
        my $left = @s;
        while ($left) {
            for my $c ($sel->can_read(10)) {
                my $n = sysread($c, my $buf, 4096);
                die "ping: connection closed\n" unless $n;
                $got{ fileno($c) } += $n;
                if ($got{ fileno($c) } == 32) {
                    my $ms = (time - $t0) * 1000;
                    push @{ $r == 0 ? \@first : \@rt }, $ms;
                    $left--;
                }
            }
        }
    }
    printf "first_ms=%.2f\nrt_ms=%.2f %.2f %.2f\n", median(@first), median(@rt), (sort { $a <=> $b } @rt)[0],
        (sort { $a <=> $b } @rt)[-1];
} elsif ($mode eq 'bulk') {
    my ($port, $conns, $kib) = @ARGV;
    my @s = connect_all($port, $conns);
    my (%out, %off, %in, %done);
    for my $i (0 .. $#s) {
        my $fd = fileno($s[$i]);
        # Each connection's own bytes: a mixed-up one in the wrong stream would not match.
        srand(1000 + $i);
        $out{$fd} = join('', map { pack('N', int(rand(2**32))) } 1 .. $kib * 256);
        $off{$fd} = 0;
        $in{$fd} = '';
        $s[$i]->blocking(0);
    }
    my %by_fd = map { (fileno($_) => $_) } @s;
    my $t0 = time;
    my $rsel = IO::Select->new(@s);
    my $wsel = IO::Select->new(@s);
    while ($rsel->count) {
        my ($r, $w) = IO::Select->select($rsel, $wsel->count ? $wsel : undef, undef, 30);
        die "bulk: no progress in 30 s\n" unless $r || $w;
        for my $c (@{ $w // [] }) {
            my $fd = fileno($c);
            my $n = syswrite($c, $out{$fd}, 262144, $off{$fd});
            if (!defined $n) { next if $! == EAGAIN || $! == EWOULDBLOCK; die "bulk write: $!\n"; }
            $off{$fd} += $n;
            if ($off{$fd} == length $out{$fd}) {
                shutdown($c, SHUT_WR);
                $wsel->remove($c);
            }
        }
        for my $c (@{ $r // [] }) {
            my $fd = fileno($c);
            my $n = sysread($c, my $buf, 262144);
            if (!defined $n) { next if $! == EAGAIN || $! == EWOULDBLOCK; die "bulk read: $!\n"; }
            if ($n == 0) {
                $done{$fd} = 1;
                $rsel->remove($c);
                next;
            }
            $in{$fd} .= $buf;
        }
    }
    my $ok = 1;
    for my $fd (keys %out) { $ok = 0 unless $done{$fd} && $in{$fd} eq $out{$fd}; }
    printf "ok=%d\nseconds=%.3f\n", $ok, time - $t0;
    exit($ok ? 0 : 1);
} else {
    die "unknown mode $mode\n";
}
