import { computed } from '@preact/signals';
import { app } from '../store/state';
import { jitterLast, latest, lossPercent, meanLast } from './stats';

/*
 * Slices of the boost state for the screens. A component that reads one of
 * these re-renders only when that slice changes, so a new sample each second
 * redraws the chart and the tiles whose numbers moved, not the whole screen.
 */
export const phase = computed(() => app.boost.value.phase);
export const nodeId = computed(() => app.boost.value.nodeId);
export const backupNodeId = computed(() => app.boost.value.backupNodeId);
export const paths = computed(() => app.boost.value.paths);
export const startedAt = computed(() => app.boost.value.startedAt);
export const note = computed(() => app.boost.value.note);
export const failedFrom = computed(() => app.boost.value.failedFrom);
export const boostGame = computed(() => app.boost.value.gameId);
export const measurements = computed(() => app.boost.value.measurements);
export const samples = computed(() => app.boost.value.samples);

/** The tiles show the node series while boosted, else the direct one. */
export const showsNode = computed(() => phase.value === 'boosted');
const series = computed(() => {
  const s = samples.value;
  return showsNode.value ? s.filter((x) => x.boostProbed).map((x) => x.boost) : s.map((x) => x.direct);
});

export const pingNow = computed(() => latest(series.value));
export const jitterNow = computed(() => jitterLast(series.value));
export const lossNow = computed(() => lossPercent(series.value.slice(-60)));
export const gainNow = computed(() => {
  if (!showsNode.value) return null;
  const s = samples.value;
  const node = meanLast(s.map((x) => x.boost));
  const direct = meanLast(s.map((x) => x.direct));
  return node === null || direct === null ? null : direct - node;
});
/** Mean of the last 10 node pings, for the route diagram. */
export const nodeToServer = computed(() => (showsNode.value ? meanLast(samples.value.map((x) => x.boost), 10) : null));
