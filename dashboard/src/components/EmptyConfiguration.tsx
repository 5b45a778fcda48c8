const sample = `[services]
managed = ['nginx.service', 'ssh.service']

[timers]
managed = ['logrotate.timer']

[packages]
managed = ['nginx', 'openssh-server']

[packages.restartServices]
nginx = 'nginx.service'`;

// A configuration without a single unit or package: what to put where.
export function EmptyConfiguration() {
  return (
    <section data-testid="empty-configuration" aria-label="Nothing managed yet" className="flex flex-col gap-3 text-sm">
      <h2 className="text-base font-semibold">Nothing is managed yet</h2>
      <p className="text-soft">
        Tarnwick shows and acts only on the units and packages its configuration lists. Add them to{' '}
        <code className="font-mono text-fg">/etc/tarnwick/tarnwick.toml</code> (or the file Tarnwick was started with),
        for example:
      </p>
      <pre className="overflow-x-auto rounded-lg border border-line bg-card p-4 font-mono text-xs text-log">{sample}</pre>
      <p className="text-soft">
        Then check it with <code className="font-mono text-fg">tarnwick --check-config</code> and restart Tarnwick with{' '}
        <code className="font-mono text-fg">systemctl restart tarnwick</code>.
      </p>
    </section>
  );
}
