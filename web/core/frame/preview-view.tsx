import { Construction } from 'lucide-react';
import { EmptyState } from '../../lib/ui/ui';
import { viewDef } from './views';
import type { ViewProps } from './view-registry';

// Stand-in for views enabled by the test build setting before their module exists.
export default function PreviewView({ view }: ViewProps) {
  const label = viewDef(view)?.label ?? view;
  return (
    <div className="stack">
      <h1>{label}</h1>
      <div className="card"><EmptyState icon={<Construction size={28} />} title={label} /></div>
    </div>
  );
}
