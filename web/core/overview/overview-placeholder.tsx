// Until the dashboard lands: the workspace's name and its visible views as entry points.
import { useFrame } from '../frame/context';
import { VIEW_ICONS } from '../frame/icons';
import { kindLabel } from '../workspaces/api';
import { WorkspaceAvatar } from '../workspaces/switcher';

export default function OverviewPlaceholder() {
  const f = useFrame();
  const entries = f.visible.filter((v) => v.view !== 'dashboard');
  return (
    <div className="stack">
      <div className="row">
        <WorkspaceAvatar ws={f.workspace} size={40} />
        <div>
          <h1 style={{ margin: 0 }}>{f.workspace.name}</h1>
          <span className="muted">{kindLabel(f.workspace.kind)}</span>
        </div>
      </div>
      <div className="grid-tiles">
        {entries.map((v) => {
          const Icon = VIEW_ICONS[v.view];
          return (
            <button key={v.view} type="button" className="card tile" onClick={() => f.switchView(v.view)}>
              {Icon && <Icon size={18} />} {v.label}
            </button>
          );
        })}
      </div>
    </div>
  );
}
